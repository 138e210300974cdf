/*
 * Both directions go through std::chrono's calendar types and stay in UTC throughout, so no
 * time-zone data is involved. For years 0 to 9999, text written by the formatter is read back by
 * the parser as the same millisecond count.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>

namespace qm {

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_timestamp(std::int64_t unix_ms) {
  using namespace std::chrono;
  const auto tp = sys_time<milliseconds>(milliseconds(unix_ms));
  // Rounds towards the past, so a moment before 1970 still has a time of day that is not negative:
  // -1 ms gives 1969-12-31 and 23:59:59.999. A truncating cast would give 1970-01-01 and a
  // remainder of -1 ms.
  const auto day = floor<days>(tp);
  const year_month_day ymd(day);
  const hh_mm_ss hms(tp - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string utc_timestamp_now() { return utc_timestamp(unix_millis_now()); }

std::optional<std::int64_t> parse_utc_timestamp(std::string_view s) {
  // 2026-12-15T19:21:26.123Z
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[23] != 'Z')
    return std::nullopt;
  // Reads a run of digits; -1 marks a character that is not a digit, which the lower bounds below
  // then refuse. The indexes are in range because the length was checked to be 24.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2),
            ms = num(20, 3);
  if (y < 0 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59 || ms < 0)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches month 13 and days the month does not have, such as 2026-02-29.
  if (!ymd.ok()) return std::nullopt;
  const auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace qm
