// The page's message as the web view hands it over: the command and its arguments, or the one
// refusal shape; a lone surrogate is named as what it is, not as a message without a command.
#include "desktop/api/page_message.hpp"

#include <gtest/gtest.h>

namespace talvorin::desktop::api {
namespace {

TEST(PageMessage, ReadsTheCommandOrRefusesInOneShape) {
  struct Case {
    const char* name;
    std::string text;
    std::string command;  // empty when refused
    std::string message;  // of the refusal
  };
  const std::string broken = ": a text holds half of a character (an unpaired surrogate); nothing was changed";
  const std::vector<Case> cases{
      {"a command", R"({"cmd":"list_clients","args":{"input":{}}})", "list_clients", ""},
      {"a command without args", R"({"cmd":"list_clients"})", "list_clients", ""},
      {"a surrogate pair", R"({"cmd":"create_client","args":{"name":"\ud83d\ude00"}})", "create_client", ""},
      {"an escaped backslash before u", R"({"cmd":"create_client","args":{"name":"\\ud800"}})", "create_client", ""},
      {"a lone high surrogate", R"({"cmd":"create_client","args":{"name":"a\ud800b"}})", "",
       "invalid args for command `create_client`" + broken},
      {"a lone low surrogate", R"({"cmd":"open_website","args":{"url":"\uDC00"}})", "",
       "invalid args for command `open_website`" + broken},
      {"a high surrogate at the end", R"({"cmd":"create_client","args":{"name":"\ud800"}})", "",
       "invalid args for command `create_client`" + broken},
      {"two high surrogates", R"({"cmd":"create_client","args":{"name":"\ud800\ud800\udc00"}})", "",
       "invalid args for command `create_client`" + broken},
      {"a surrogate in a name that is no command's", R"({"cmd":"\ud800","args":{}})", "", "invalid args" + broken},
      {"not JSON", "{", "", "invalid args: the message names no command"},
      {"no cmd", R"({"args":{}})", "", "invalid args: the message names no command"},
      {"cmd not text", R"({"cmd":7})", "", "invalid args: the message names no command"},
      {"an array", "[]", "", "invalid args: the message names no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_page_message(c.text);
    if (c.command.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), (nlohmann::ordered_json{{"code", "invalid_args"}, {"message", c.message}}));
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->command, c.command);
      EXPECT_TRUE(read->args.is_object());
    }
  }
}

TEST(PageMessage, AnUnknownCommandIsNotEchoedBack) {
  EXPECT_EQ(
      command_not_available(),
      (nlohmann::ordered_json{{"code", "not_available"}, {"message", "This part of Talvorin is not available yet."}}));
}

}  // namespace
}  // namespace talvorin::desktop::api
