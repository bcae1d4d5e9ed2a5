// Which engine owns a window title, a UDP client id or a display name: the first match in registry
// order, with the default adapter standing in wherever a name is needed.
#include <gtest/gtest.h>

#include "engine_link/engine_adapters.hpp"

namespace el = corvath::engine_link;

TEST(EngineAdapters, RegistryOrderAndDescriptors) {
  ASSERT_EQ(el::ENGINE_ADAPTERS.size(), 3u);
  EXPECT_EQ(el::ENGINE_ADAPTERS[0], &el::WsjtxAdapter);
  EXPECT_EQ(el::ENGINE_ADAPTERS[1], &el::JtdxAdapter);
  EXPECT_EQ(el::ENGINE_ADAPTERS[2], &el::MshvAdapter);
  EXPECT_EQ(&el::DEFAULT_ENGINE_ADAPTER, &el::WsjtxAdapter);
  for (const auto* a : el::ENGINE_ADAPTERS) {
    EXPECT_EQ(a->POPUP_TITLE_SUFFIX, "Log QSO");
    EXPECT_EQ(a->WINDOW_TITLE_PREFIX, a->NAME);
  }
  ASSERT_EQ(el::WsjtxAdapter.UDP_ID_PREFIXES.size(), 2u);
  EXPECT_EQ(el::WsjtxAdapter.UDP_ID_PREFIXES[1], "WSJT");
}

struct LookupCase {
  const char* text;
  const el::EngineAdapter* want;
};

class WindowTitle : public ::testing::TestWithParam<LookupCase> {};
TEST_P(WindowTitle, FindsTheMainWindowOnly) {
  EXPECT_EQ(el::engine_adapter_for_window_title(GetParam().text), GetParam().want) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTitle,
    ::testing::Values(LookupCase{"WSJT-X   v2.6.1   by K1JT et al.", &el::WsjtxAdapter},
                      LookupCase{"   MSHV 2.74", &el::MshvAdapter}, LookupCase{"JTDX", &el::JtdxAdapter},
                      LookupCase{"WSJT-X - Wide Graph", nullptr}, LookupCase{"JTDX - Log QSO", nullptr},
                      LookupCase{"wsjt-x v2.6.1", nullptr}, LookupCase{"", nullptr}, LookupCase{"   ", nullptr},
                      LookupCase{"Notepad - WSJT-X", nullptr}));

class UdpId : public ::testing::TestWithParam<LookupCase> {};
TEST_P(UdpId, MatchesPrefixIgnoringCase) {
  EXPECT_EQ(el::engine_adapter_for_udp_id(GetParam().text), GetParam().want) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(Cases, UdpId,
                         ::testing::Values(LookupCase{"  jtdx  ", &el::JtdxAdapter},
                                           LookupCase{"JTDX - K1ABC", &el::JtdxAdapter},
                                           LookupCase{"WSJTX", &el::WsjtxAdapter}, LookupCase{"wsjt-x", &el::WsjtxAdapter},
                                           LookupCase{"WSJT-X - Station2", &el::WsjtxAdapter},
                                           LookupCase{"mshv", &el::MshvAdapter}, LookupCase{"GridTracker", nullptr},
                                           LookupCase{"", nullptr}, LookupCase{"XJTDX", nullptr}));

class ByName : public ::testing::TestWithParam<LookupCase> {};
TEST_P(ByName, NeverNull) { EXPECT_EQ(&el::engine_adapter_for_name(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Cases, ByName,
                         ::testing::Values(LookupCase{"mshv", &el::MshvAdapter}, LookupCase{"  MSHV  ", &el::MshvAdapter},
                                           LookupCase{"JTDX", &el::JtdxAdapter}, LookupCase{"wsjt-x", &el::WsjtxAdapter},
                                           LookupCase{"", &el::WsjtxAdapter}, LookupCase{"JTAlert", &el::WsjtxAdapter},
                                           LookupCase{"MSHV2", &el::WsjtxAdapter}));
