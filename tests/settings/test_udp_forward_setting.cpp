// The forwarding list and the multicast interfaces in corvath_settings.json: what one entry may be
// (with the operator's message when it may not), how a hostile file reads, and what is stored.
#include <gtest/gtest.h>

#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"

using corvath::testing::read_file;
using corvath::testing::TempLocalAppData;
using corvath::testing::write_file;
using namespace corvath::settings;
using Json = nlohmann::ordered_json;

namespace {

struct EntryCase {
  const char* name;
  std::string entry;
  std::string stored;  // "" when refused
  std::string error;   // the whole message, when refused
};

class UdpForwardEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(UdpForwardEntry, IsTakenInItsStoredFormOrRefusedWithAClearMessage) {
  const auto& c = GetParam();
  const UdpForwardCheck r = check_udp_forward_entry(c.entry, "127.0.0.1", 2237);
  EXPECT_EQ(r.ok(), c.error.empty());
  EXPECT_EQ(r.error, c.error);
  if (r.ok()) {
    EXPECT_EQ(r.entry, c.stored);
  }
}

const std::string kNotIpv4 =
    "' is not an IPv4 address: write four numbers from 0 to 255 such as 127.0.0.1 or 192.168.1.20 (names are not "
    "accepted)";
const std::string kNotOneComputer =
    "' is not one computer's address (0.0.0.0, broadcast and multicast groups cannot be used here): use the address "
    "of the computer the program runs on, 127.0.0.1 for this one";
const std::string kNotAPort = "' is not a port: use a whole number from 1 to 65535";

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpForwardEntry,
    ::testing::Values(
        EntryCase{"gridtracker", "127.0.0.1:2239", "127.0.0.1:2239", ""},
        EntryCase{"blanks_around", "  192.168.1.20:2237 ", "192.168.1.20:2237", ""},
        // Another computer may use the same port number as this program's own.
        EntryCase{"other_computer_same_port", "192.168.1.20:2237", "192.168.1.20:2237", ""},
        EntryCase{"other_computer_ft8commander_port", "192.168.1.20:2238", "192.168.1.20:2238", ""},
        EntryCase{"empty", "  ", "", "Enter the program's IPv4 address and port, for example 127.0.0.1:2240"},
        EntryCase{"no_port", "127.0.0.1", "",
                  "'127.0.0.1' has no port: write the address, a colon and the port, for example 127.0.0.1:2240"},
        EntryCase{"host_name", "localhost:2239", "", "'localhost" + kNotIpv4},
        EntryCase{"octet_too_big", "256.1.1.1:2239", "", "'256.1.1.1" + kNotIpv4},
        EntryCase{"three_parts", "1.2.3:2239", "", "'1.2.3" + kNotIpv4},
        EntryCase{"sign", "+1.2.3.4:2239", "", "'+1.2.3.4" + kNotIpv4},
        EntryCase{"blank_inside", "127.0.0.1 :2239", "", "'127.0.0.1 " + kNotIpv4},
        EntryCase{"all_interfaces", "0.0.0.0:2239", "", "'0.0.0.0" + kNotOneComputer},
        EntryCase{"broadcast", "255.255.255.255:2239", "", "'255.255.255.255" + kNotOneComputer},
        EntryCase{"multicast", "239.255.0.1:2239", "", "'239.255.0.1" + kNotOneComputer},
        EntryCase{"port_zero", "127.0.0.1:0", "", "'0" + kNotAPort},
        EntryCase{"port_too_big", "127.0.0.1:65536", "", "'65536" + kNotAPort},
        EntryCase{"port_not_a_number", "127.0.0.1:22x", "", "'22x" + kNotAPort},
        EntryCase{"port_missing", "127.0.0.1:", "", "'" + kNotAPort},
        EntryCase{"own_port", "127.0.0.1:2237", "",
                  "127.0.0.1:2237 is where this program itself listens for the FT8 program: forwarding there would "
                  "send every datagram back to itself"},
        EntryCase{"own_port_other_loopback", "127.0.0.2:2237", "",
                  "127.0.0.2:2237 is where this program itself listens for the FT8 program: forwarding there would "
                  "send every datagram back to itself"},
        EntryCase{"ft8commander", "127.0.0.1:2238", "",
                  "127.0.0.1:2238 is FT8Commander's port, which already gets every datagram from this program"},
        EntryCase{"too_long", std::string(70, '1') + ":2239", "",
                  "'" + std::string(40, '1') + "…' is too long for an IPv4 address and port such as 127.0.0.1:2240"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpForwardEntryCheck, TheOwnPortFollowsTheListeningAddress) {
  EXPECT_FALSE(check_udp_forward_entry("192.168.1.5:2300", "192.168.1.5", 2300).ok());
  EXPECT_TRUE(check_udp_forward_entry("192.168.1.6:2300", "192.168.1.5", 2300).ok());
  EXPECT_TRUE(check_udp_forward_entry("127.0.0.1:2237", "127.0.0.1", 2300).ok());
}

class UdpForwardFile : public ::testing::Test {
 protected:
  void write_settings(const Json& j) { write_file(settings_path(), j.dump()); }
  TempLocalAppData env_;
};

TEST_F(UdpForwardFile, MissingKeyReadsAsNoForwardingWithoutAWord) {
  std::string warning = "old";
  EXPECT_TRUE(get_udp_forward(&warning).empty());
  EXPECT_EQ(warning, "");
  write_settings({{"udp_forward", nullptr}});
  EXPECT_TRUE(get_udp_forward(&warning).empty());
  EXPECT_EQ(warning, "");
}

struct HostileCase {
  const char* name;
  Json value;
  std::vector<std::string> reads;
  std::string warning_part;  // "" when no warning
};

class HostileUdpForward : public UdpForwardFile, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileUdpForward, ReadsAsTheValidEntriesOnlyWithOneWarning) {
  const auto& c = GetParam();
  write_settings({{"udp_port", 2237}, {"udp_forward", c.value}});
  std::string warning;
  EXPECT_EQ(get_udp_forward(&warning), c.reads);
  if (c.warning_part.empty()) {
    EXPECT_EQ(warning, "");
  } else {
    EXPECT_TRUE(warning.starts_with("⚠ udp_forward in " + settings_path().string() + "")) << warning;
    EXPECT_NE(warning.find(c.warning_part), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;  // one line
  }
  EXPECT_EQ(get_udp_forward(), c.reads);  // the same without asking for the warning
}

Json many_entries(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back("127.0.0.1:" + std::to_string(3000 + i));
  return list;
}

std::vector<std::string> first_ports(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0.1:" + std::to_string(3000 + i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUdpForward,
    ::testing::Values(
        HostileCase{"valid", Json::array({"127.0.0.1:2239", " 192.168.1.20:2237"}),
                    {"127.0.0.1:2239", "192.168.1.20:2237"}, ""},
        HostileCase{"text_not_list", "127.0.0.1:2239", {}, " is not a list of texts, so it is not used"},
        HostileCase{"object", Json::object({{"a", "127.0.0.1:2239"}}), {}, " is not a list of texts"},
        HostileCase{"number", 2239, {}, " is not a list of texts"},
        HostileCase{"mixed", Json::array({1, "127.0.0.1:2239", nullptr, "gridtracker.local:2237", Json::array()}),
                    {"127.0.0.1:2239"}, "4 entries are not valid and left out (an entry is not a text)"},
        HostileCase{"too_long", Json::array({std::string(100000, '9') + ":2239", "127.0.0.1:2239"}),
                    {"127.0.0.1:2239"}, "1 entry is not valid and left out ('" + std::string(40, '9') + "…' is too long"},
        HostileCase{"control_characters", Json::array({"127.0.0.1:22\n39"}), {}, "('22?39' is not a port"},
        HostileCase{"own_ports", Json::array({"127.0.0.1:2237", "127.0.0.1:2238", "127.0.0.1:2239"}),
                    {"127.0.0.1:2239"}, "2 entries are not valid"},
        HostileCase{"repeated", Json::array({"127.0.0.1:2239", " 127.0.0.1:2239"}), {"127.0.0.1:2239"},
                    "1 repeated entry left out; using 1"},
        HostileCase{"thousand", many_entries(1000), first_ports(16), "984 beyond the limit of 16 left out; using 16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpForwardFile, SetStoresTheStoredFormAndRefusesAnyBadList) {
  ASSERT_TRUE(set_udp_forward({" 127.0.0.1:2239", "192.168.1.20:2237"}));
  EXPECT_EQ(Json::parse(read_file(settings_path()))["udp_forward"],
            Json::array({"127.0.0.1:2239", "192.168.1.20:2237"}));
  const std::string before = read_file(settings_path());
  EXPECT_FALSE(set_udp_forward({"127.0.0.1:2240", "localhost:2241"}));
  EXPECT_FALSE(set_udp_forward(first_ports(17)));
  EXPECT_EQ(read_file(settings_path()), before);
  ASSERT_TRUE(set_udp_forward(first_ports(16)));
  EXPECT_EQ(get_udp_forward(), first_ports(16));
  ASSERT_TRUE(set_udp_forward({}));
  EXPECT_TRUE(get_udp_forward().empty());
}

TEST_F(UdpForwardFile, ATargetIsCheckedAgainstTheSavedListeningPort) {
  write_settings({{"udp_port", 2300}, {"udp_forward", Json::array({"127.0.0.1:2237", "127.0.0.1:2300"})}});
  std::string warning;
  EXPECT_EQ(get_udp_forward(&warning), std::vector<std::string>{"127.0.0.1:2237"});
  EXPECT_NE(warning.find("127.0.0.1:2300 is where this program itself listens"), std::string::npos) << warning;
}

TEST_F(UdpForwardFile, MulticastInterfacesAreUnicastAddressesOnly) {
  write_settings({{"udp_multicast_interfaces", Json::array({"192.168.1.20", "239.1.1.1", "eth0", "127.0.0.1"})}});
  std::string warning;
  EXPECT_EQ(get_udp_multicast_interfaces(&warning), (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));
  EXPECT_NE(warning.find("2 entries are not valid"), std::string::npos) << warning;
  EXPECT_TRUE(set_udp_multicast_interfaces({"10.0.0.2"}));
  EXPECT_FALSE(set_udp_multicast_interfaces({"0.0.0.0"}));
  EXPECT_EQ(get_udp_multicast_interfaces(), std::vector<std::string>{"10.0.0.2"});
}

}  // namespace
