#include "context/url.h"

#include <gtest/gtest.h>

#include "context/url_pattern.h"

namespace qm::context {
namespace {

TEST(Url, ParsesAndSerialises) {
  const struct {
    const char* text;
    const char* serialised;  // nullptr: refused
    const char* host;
  } rows[] = {
      {"http://localhost:5173", "http://localhost:5173/", "localhost"},
      {"HTTPS://Example.COM:443/a?b=1#c", "https://example.com/a?b=1#c", "example.com"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "[::1]"},
      {"mailto:someone@example.com", "mailto:someone@example.com", ""},
      {"http://user:pw@host/", "http://user:pw@host/", "host"},
      {"http://localhost:1@evil.com/", "http://localhost:1@evil.com/", "evil.com"},
      {"index.html", nullptr, ""},
      {"http:/x", nullptr, ""},
      {"http://", nullptr, ""},
      {"http://a b/", nullptr, ""},
      {"http://evil.com\\@localhost/", nullptr, ""},
      {"http://local%68ost/", nullptr, ""},
      {"http://host:99999/", nullptr, ""},
      {"http://host:8x/", nullptr, ""},
      {"http://ho\tst/", nullptr, ""},
  };
  for (const auto& row : rows) {
    const auto url = parse_url(row.text);
    if (row.serialised == nullptr) {
      EXPECT_FALSE(url) << row.text;
      continue;
    }
    // Fatal, because the result is dereferenced next.
    ASSERT_TRUE(url) << row.text;
    EXPECT_EQ(url->to_string(), row.serialised);
    EXPECT_EQ(url->host, row.host);
  }
  const Url dev = *parse_url("http://localhost:5173");
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.port, 5173);
  EXPECT_EQ(dev.path, "/");
  EXPECT_EQ(dev.origin(), "http://localhost:5173");
  // A default port is stored as absent even when it was written out, so code that needs a number
  // must supply 443 itself.
  EXPECT_FALSE(parse_url("https://example.com:443/")->port.has_value());
}

TEST(UrlPattern, MatchesOnParsedParts) {
  const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } rows[] = {
      {"https://**", "https://example.com/any/path?q=1", true},
      {"https://**", "http://example.com/", false},
      {"https://**", "https://user@example.com/", false},
      {"http://**", "http://10.0.0.1:8080/x", true},
      {"http://localhost:*", "http://localhost:8080/", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://localhost:8080/api", false},
      {"http://localhost:*", "http://localhost.evil.com:80/", false},
      {"http://localhost:*/**", "http://localhost:5173/a/b", true},
      {"http://localhost:*/**", "HTTP://LOCALHOST:5173/", true},
      // User information never matches, whatever the text looks like.
      {"http://localhost:*/**", "http://localhost:1@evil.com/", false},
      {"http://localhost:*/**", "http://localhost@evil.com/", false},
      {"http://localhost:*/**", "http://user@localhost:5173/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:11434/", true},
      {"http://127.0.0.1:*", "http://127.0.0.2:11434/", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/", false},
      {"http://*", "http://example.com/", true},
      {"http://*", "http://example.com:8080/", false},
      {"https://example.com/docs/*", "https://example.com/docs/a", true},
      {"https://example.com/docs/*", "https://example.com/docs/a/b", false},
      {"https://example.com/docs/**", "https://example.com/docs/a/b", true},
      {"mailto:*", "mailto:someone@example.com", true},
      {"tel:*", "tel:+123", true},
      {"tel:*", "mailto:x", false},
  };
  for (const auto& row : rows) {
    const auto url = parse_url(row.url);
    // Every URL in the table must parse, including those with user information, so a false result
    // comes from the matcher and not from a refusal.
    ASSERT_TRUE(url) << row.url;
    EXPECT_EQ(url_pattern_matches(row.pattern, *url), row.matches) << row.pattern << " ~ " << row.url;
  }
}

// Without a star the whole label must be equal, case included, so neither "mai" nor "main2" passes
// for "main".
TEST(UrlPattern, Labels) {
  EXPECT_TRUE(label_pattern_matches("main", "main"));
  EXPECT_FALSE(label_pattern_matches("main", "Main"));
  EXPECT_FALSE(label_pattern_matches("main", "main2"));
  EXPECT_FALSE(label_pattern_matches("main", "mai"));
  EXPECT_FALSE(label_pattern_matches("main", ""));
  EXPECT_TRUE(label_pattern_matches("reader-*", "reader-1"));
}

}  // namespace
}  // namespace qm::context
