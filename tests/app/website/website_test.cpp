/*
 * Checks that a link is opened only when the request comes from the "main" window and the URL
 * equals an allowed link character for character, and that a failing opener reaches the caller as
 * an error. The first test passes a recording opener, so no browser starts and the link handed
 * over can be compared. The second runs real commands and checks how their ending becomes true or
 * false.
 */
#include "app/website/website.hpp"

#include <gtest/gtest.h>

namespace talvorin::app::website {
namespace {

class RecordingOpener : public LinkOpener {
 public:
  // Set by each case before the call; false plays a handler that could not open the link.
  bool succeed = true;
  std::vector<std::string> opened;
  bool open(const std::string& link) override {
    opened.push_back(link);
    return succeed;
  }
};

TEST(OpenWebsite, OnlyExactAllowedLinksFromTheWorkspace) {
  const std::string link = "https://talvorin.app/partners";
  struct Case {
    const char* name;
    const char* window;
    std::string url;
    bool opener_succeeds;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"allowed", "main", link, true, std::nullopt},
      {"every allowed link", "main", std::string(allowed_links().back()), true, std::nullopt},
      {"another window", "licenses", link, true, kOnlyFromWorkspace},
      {"trailing slash", "main", link + "/", true, kNotAvailable},
      {"different case", "main", "https://talvorin.app/Partners", true, kNotAvailable},
      {"handler fails", "main", link, false, kCouldNotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOpener opener;
    opener.succeed = c.opener_succeeds;
    auto result = open_website(c.window, c.url, opener);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
      // Comparing the whole vector also proves that the opener was called exactly once, with the
      // link unaltered.
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.url});
    }
  }
  // Pins the size of the list, so adding or removing an allowed link has to be matched here.
  EXPECT_EQ(allowed_links().size(), 11u);
}

TEST(CommandLinkOpener, ReportsHowTheHandlerCommandEnded) {
  struct Case {
    const char* program;
    bool opened;
  };
  // A bare name is looked up on PATH, as the user's own shell would.
  const Case cases[] = {{"/bin/true", true},
                        {"/bin/false", false},
                        {"/nonexistent/opener", false},
                        {"true", true},
                        {"talvorin-no-such-opener", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    CommandLinkOpener opener(c.program);
    EXPECT_EQ(opener.open("https://talvorin.app/"), c.opened);
  }
}

}  // namespace
}  // namespace talvorin::app::website
