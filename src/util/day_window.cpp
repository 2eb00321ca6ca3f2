/*
 * Does arithmetic on minutes of the day, 0 to 1439, including windows that cross midnight, and
 * converts them from and to clock text and local time.
 */
#include "util/day_window.hpp"

#include <ctime>

namespace velkar::util {

bool DayWindow::contains(int m) const {
    if (start == end) return false;
    if (start < end) return m >= start && m < end;
    return m >= start || m < end;  // across midnight
}

int DayWindow::minutesLeft(int m) const {
    if (!contains(m)) return 0;
    // Adding a day before the modulo handles midnight: for 23:00 to 07:00 at 23:30, 420 - 1410 +
    // 1440 = 450 minutes.
    return (end - m + 24 * 60) % (24 * 60);
}

std::optional<int> parseClockTime(std::string_view t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t colon = t.find(':');
    // A missing colon gives npos, which fails here too.
    if (colon != 1 && colon != 2) return std::nullopt;
    if (t.size() != colon + 3) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (i != colon && !digit(t[i])) return std::nullopt;
    int h = 0;
    for (std::size_t i = 0; i < colon; ++i) h = h * 10 + (t[i] - '0');
    const int m = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

std::string formatClockTime(int m) {
    // Wraps any int into one day, negatives included: -30 becomes 1410, shown as 23:30.
    m = ((m % 1440) + 1440) % 1440;
    const int h = m / 60, mm = m % 60;
    return {char('0' + h / 10), char('0' + h % 10), ':', char('0' + mm / 10), char('0' + mm % 10)};
}

int localMinuteOfDay(std::int64_t wallNs) {
    std::time_t secs = static_cast<std::time_t>(wallNs / 1000000000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    return tm.tm_hour * 60 + tm.tm_min;
}

}  // namespace velkar::util
