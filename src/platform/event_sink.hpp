#pragma once
// The one way every component reports to the operator: a tag (which colours the feed line) and a
// message. The sink must be callable from any thread.

#include <functional>
#include <string_view>

namespace corvath {

using EventSink = std::function<void(std::string_view tag, std::string_view message)>;

namespace tags {
inline constexpr std::string_view TIME = "time";
inline constexpr std::string_view CALLING = "calling";
inline constexpr std::string_view LOGGED = "logged";
inline constexpr std::string_view FARNSBY = "farnsby";
inline constexpr std::string_view QRZ = "qrz";
inline constexpr std::string_view AUTOCLICKER = "autoclicker";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WARNING = "warning";
inline constexpr std::string_view STATUS = "status";
inline constexpr std::string_view RAW = "raw";
inline constexpr std::string_view CQ = "cq";
}  // namespace tags

}  // namespace corvath
