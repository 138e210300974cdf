#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/url_pattern.h"

namespace qm {
namespace {

using context::label_pattern_matches;
using context::url_pattern_matches;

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
    ASSERT_TRUE(url) << row.text;
    EXPECT_EQ(url->to_string(), row.serialised);
    EXPECT_EQ(url->host, row.host);
  }
  const Url dev = *parse_url("http://localhost:5173");
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.port, 5173);
  EXPECT_EQ(dev.path, "/");
  EXPECT_EQ(dev.origin(), "http://localhost:5173");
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
    ASSERT_TRUE(url) << row.url;
    EXPECT_EQ(url_pattern_matches(row.pattern, *url), row.matches) << row.pattern << " ~ " << row.url;
  }
}

TEST(UrlPattern, Labels) {
  EXPECT_TRUE(label_pattern_matches("main", "main"));
  EXPECT_FALSE(label_pattern_matches("main", "Main"));
  EXPECT_FALSE(label_pattern_matches("main", "main2"));
  EXPECT_FALSE(label_pattern_matches("main", "mai"));
  EXPECT_FALSE(label_pattern_matches("main", ""));
  EXPECT_TRUE(label_pattern_matches("reader-*", "reader-1"));
}

// The matcher as it was first written: plain backtracking, exponential in the number of stars. The
// reference the linear matcher must agree with on every small input.
bool backtracking_glob(std::string_view p, std::string_view t, char separator) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      p.remove_prefix(2);
      for (std::size_t i = 0; i <= t.size(); ++i)
        if (backtracking_glob(p, t.substr(i), separator)) return true;
      return false;
    }
    if (p[0] == '*') {
      p.remove_prefix(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (backtracking_glob(p, t.substr(i), separator)) return true;
        if (i < t.size() && separator != 0 && t[i] == separator) return false;
      }
      return false;
    }
    if (t.empty() || p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

// Every text over `alphabet` of at most `max_length` characters.
std::vector<std::string> all_texts(std::string_view alphabet, std::size_t max_length) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, length = 0; length < max_length; ++length) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) out.push_back(out[i] + c);
    begin = end;
  }
  return out;
}

TEST(UrlPattern, TheLinearMatcherAgreesWithBacktrackingOnEverySmallInput) {
  const auto patterns = all_texts("ab/*", 5);
  const auto texts = all_texts("ab/", 5);
  // Labels: "*" and "**" both take any run.
  for (const auto& p : patterns)
    for (const auto& t : texts)
      ASSERT_EQ(label_pattern_matches(p, t), backtracking_glob(p, t, 0)) << "label pattern " << p << " ~ " << t;
  // URL paths: "*" stays within a segment, "**" crosses them.
  std::vector<Url> urls;
  for (const auto& t : texts) {
    auto url = parse_url("https://h/" + t);
    ASSERT_TRUE(url) << t;
    urls.push_back(*url);
  }
  for (const auto& p : patterns) {
    const std::string pattern = "https://h/" + p;
    for (const auto& url : urls)
      ASSERT_EQ(url_pattern_matches(pattern, url), backtracking_glob("/" + p, url.path, '/'))
          << "path pattern /" << p << " ~ " << url.path;
  }
}

TEST(UrlPattern, GlobRules) {
  struct Case {
    std::string_view rule, pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"a star in a path stays in its segment", "https://h/a*c", "https://h/ab/c", false},
      {"two stars cross segments", "https://h/a**c", "https://h/ab/c", true},
      {"a star then literal bytes holding the separator", "https://h/*/b*", "https://h/x/b/y", false},
      {"two stars after a blocked star", "https://h/**/x*", "https://h/a/xb/xc", true},
      {"three stars are two and one", "https://h/***", "https://h/a/b", true},
      {"a host glob folds case", "https://*.EXAMPLE.com", "https://a.b.example.com/", true},
      {"a host glob is anchored", "https://*.example.com", "https://example.com.evil/", false},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url_pattern_matches(c.pattern, *url), c.matches) << c.rule;
  }
  EXPECT_TRUE(label_pattern_matches("*-*-*", "a-b-c"));
  EXPECT_FALSE(label_pattern_matches("*-*-*x", "a-b-c"));
}

TEST(UrlPattern, ManyStarsAgainstALongInputFinish) {
  // Fourteen stars against 59 bytes that almost match: the backtracking matcher took seconds here.
  std::string pattern;
  for (int i = 0; i < 14; ++i) pattern += "a*";
  pattern += "b";
  const std::string text(59, 'a');
  EXPECT_FALSE(label_pattern_matches(pattern, text));
  EXPECT_TRUE(label_pattern_matches(pattern, text + "b"));
  std::string path_pattern = "https://h/";
  for (int i = 0; i < 14; ++i) path_pattern += i % 2 ? "a**" : "a*";
  const auto url = parse_url("https://h/" + std::string(59, 'a'));
  ASSERT_TRUE(url);
  EXPECT_FALSE(url_pattern_matches(path_pattern + "b", *url));
}

}  // namespace
}  // namespace qm
