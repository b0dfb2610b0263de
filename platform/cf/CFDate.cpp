// Dates read from and written to property lists: whole seconds of UTC in
// the form "YYYY-MM-DDTHH:MM:SSZ", so what a reader took in is written back
// as it came.
#include "platform/cf/CFInternal.h"

#include <cstdio>

using namespace hx::cf;

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Moves January and February to the end of the previous year, so the leap day is the last day
    // of its year; for example, 2001-01-15 is counted in year 2000.
    y -= m <= 2;
    // Rounds down for negative years, so each era of 400 years (146097 days) starts on a multiple
    // of 400.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Gives the day index counted from March 1; for example, m=1, d=1 gives (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the count so that day 0 is a March 1 at the start of an era, matching what
    // daysFromCivil subtracts.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Seconds from 1970 to 2001.
constexpr std::int64_t kEpoch2001 = 978307200;

} // namespace

bool HXCFDate::equals(const Object& other) const {
    return mSeconds == static_cast<const HXCFDate&>(other).mSeconds;
}

CFHashCode HXCFDate::hash() const {
    return CFHashCode(mSeconds);
}

void HXCFDate::describe(std::string& out, int) const {
    out += text();
}

std::string HXCFDate::text() const {
    const std::int64_t unix = mSeconds + kEpoch2001;
    std::int64_t days = unix / 86400, rest = unix % 86400;
    // C++ division truncates toward zero, so times before 1970 need one day borrowed; for example,
    // unix -1 gives days 0 and rest -1, corrected to day -1 and 86399, which is
    // 1969-12-31T23:59:59Z.
    if (rest < 0) rest += 86400, --days;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", (long long)y, m, d,
                  (long long)(rest / 3600), (long long)(rest / 60 % 60), (long long)(rest % 60));
    return buf;
}

namespace hx::cf {

CFDateRef dateFromText(const std::string& t) {
    // YYYY-MM-DDTHH:MM:SSZ, nothing else.
    static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
    // The input must be exactly 20 characters, with no fractional seconds and no zone other than
    // Z.
    if (t.size() != sizeof kShape - 1) return nullptr;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return nullptr;
    }
    auto num = [&](std::size_t at, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v * 10 + unsigned(t[at + i] - '0');
        return v;
    };
    const std::int64_t y = num(0, 4);
    const unsigned mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return nullptr;
    // February gets a 29th day only in leap years, so 1900-02-29 is refused but 2000-02-29 is
    // accepted.
    if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return nullptr;
    auto* date = new HXCFDate;
    date->mSeconds =
        daysFromCivil(y, mo, d) * 86400 + std::int64_t(h) * 3600 + mi * 60 + s - kEpoch2001;
    return date;
}

} // namespace hx::cf

extern "C" {

CFTypeID CFDateGetTypeID(void) {
    return kTypeDate;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
    auto* d = as<HXCFDate>(theDate);
    // A null or non-date argument gives 0, which reads the same as 2001-01-01 itself.
    return d ? CFAbsoluteTime(d->mSeconds) : 0;
}
}
