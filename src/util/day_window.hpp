// A daily window of local clock time, such as quiet hours from 23:00 to 07:00.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkar::util {

// Minutes after local midnight.
struct DayWindow {
    int start = 0;
    int end = 0;  // not in the window; before start: the window crosses midnight

    // Whether the minute of the day lies in [start, end); an empty window
    // (start == end) holds nothing.
    bool contains(int minuteOfDay) const;
    // Minutes from minuteOfDay until the window has closed (0 when outside).
    int minutesLeft(int minuteOfDay) const;
};

// "H:MM" or "HH:MM", 00:00 to 23:59; nullopt for anything else.
std::optional<int> parseClockTime(std::string_view text);
// "HH:MM".
std::string formatClockTime(int minuteOfDay);

// The minute of the local day at a time given as nanoseconds since 1970.
int localMinuteOfDay(std::int64_t wallNs);

}  // namespace velkar::util
