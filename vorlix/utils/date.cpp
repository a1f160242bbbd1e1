// date [OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]: show the time, a
// described time or a file's time in a format, or set the system clock.
#include "libvx.h"

#include <ctime>

namespace {

constexpr const char date_options[] = "Rs:ud:r:I::D:";
constexpr const char date_rules[] = "d--s:s--d:R--I:I--R";

enum : uint32_t {
    DATE_OPT_RFC2822 = 0x01,   // -R
    DATE_OPT_SET = 0x02,       // -s STRING
    DATE_OPT_UTC = 0x04,       // -u
    DATE_OPT_DATE = 0x08,      // -d STRING
    DATE_OPT_REFERENCE = 0x10, // -r FILE
    DATE_OPT_ISO8601 = 0x20,   // -I[TIMESPEC]
    DATE_OPT_HINT = 0x40,      // -D FORMAT
};

// -I precisions, in the order of their names.
constexpr const char iso_precisions[] = "date\0hours\0minutes\0seconds\0";

constexpr size_t DATE_BUF_SIZE = 4097;

void use_utc()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

// The forms with a ":": every field must be filled by one of them.
struct colon_form {
    const char *format;
    int fields;
    bool has_year, has_month_day, has_seconds;
};
constexpr colon_form colon_forms[] = {
    {"%d:%d:%d", 3, false, false, true},
    {"%d:%d", 2, false, false, false},
    {"%d.%d-%d:%d:%d", 5, false, true, true},
    {"%d.%d-%d:%d", 4, false, true, false},
    {"%d.%d.%d-%d:%d:%d", 6, true, true, true},
    {"%d.%d.%d-%d:%d", 5, true, true, false},
};

constexpr bool colon_forms_consistent()
{
    for (const colon_form &f : colon_forms) {
        int conversions = 0;
        for (const char *p = f.format; *p; p++)
            conversions += *p == '%';
        if (conversions != f.fields || f.fields != 2 + 2 * f.has_month_day + f.has_year + f.has_seconds)
            return false;
    }
    return true;
}
static_assert(colon_forms_consistent(), "each form names as many fields as it converts");

bool parse_colon_form(const char *s, struct tm *tm)
{
    for (const colon_form &f : colon_forms) {
        // The fields in the order they appear: [year] [month day] hour
        // minute [second]; the pointers a format does not use are ignored.
        int v[6] = {};
        int got = sscanf(s, f.format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        if (got != f.fields)
            continue;
        int i = 0;
        if (f.has_year)
            tm->tm_year = v[i++] - 1900;
        if (f.has_month_day) {
            tm->tm_mon = v[i++] - 1;
            tm->tm_mday = v[i++];
        }
        tm->tm_hour = v[i++];
        tm->tm_min = v[i++];
        if (f.has_seconds)
            tm->tm_sec = v[i++];
        return true;
    }
    return false;
}

// MMDDhhmm[[CC]YY][.ss]
bool parse_digits_form(const char *s, struct tm *tm)
{
    int mon, mday, hour, min, year;
    int got = sscanf(s, "%2d%2d%2d%2d%d", &mon, &mday, &hour, &min, &year);
    if (got < 4 || got > 5)
        return false;
    tm->tm_mon = mon - 1;
    tm->tm_mday = mday;
    tm->tm_hour = hour;
    tm->tm_min = min;
    if (got == 5)
        tm->tm_year = year >= 1900 ? year - 1900 : year;
    if (const char *dot = strchr(s, '.')) {
        int sec;
        if (sscanf(dot + 1, "%2d", &sec) != 1)
            return false;
        tm->tm_sec = sec;
    }
    return true;
}

}  // namespace

int date_main(int, char **argv)
{
    char *set_str = nullptr, *show_str = nullptr, *ref_file = nullptr;
    char *iso_arg = nullptr, *hint = nullptr;
    opt_complementary = date_rules;
    uint32_t opt = getopt32(argv, date_options, &set_str, &show_str, &ref_file, &iso_arg, &hint);
    argv += optind;

    if (opt & DATE_OPT_UTC)
        use_utc();
    int iso_precision = 0;
    if ((opt & DATE_OPT_ISO8601) && iso_arg) {
        iso_precision = index_in_strings(iso_precisions, iso_arg);
        if (iso_precision < 0)
            vx_show_usage();
    }

    const char *date_str = (opt & DATE_OPT_SET) ? set_str : show_str;
    const char *fmt = nullptr;
    if (*argv && (*argv)[0] == '+') {
        fmt = *argv + 1;
    } else if (!(opt & (DATE_OPT_SET | DATE_OPT_DATE)) && *argv) {
        date_str = *argv++;
        opt |= DATE_OPT_SET;
        // The documented form "MMDDhhmm... +FORMAT": a format may follow.
        if (*argv && (*argv)[0] == '+')
            fmt = *argv + 1;
    }

    time_t when;
    if (opt & DATE_OPT_REFERENCE) {
        struct stat st;
        xstat(ref_file, &st);
        when = st.st_mtime;
    } else {
        when = time(nullptr);
    }
    struct tm tm;
    localtime_r(&when, &tm);

    if (date_str) {
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        bool ok;
        if (opt & DATE_OPT_HINT)
            ok = strptime(date_str, hint, &tm) != nullptr;
        else if (strchr(date_str, ':'))
            ok = parse_colon_form(date_str, &tm);
        else
            ok = parse_digits_form(date_str, &tm);
        if (!ok)
            vx_error_msg_and_die(vx_msg_invalid_date, date_str);

        tm.tm_isdst = -1;
        when = mktime(&tm);
        if (when < 0)
            vx_error_msg_and_die(vx_msg_invalid_date, date_str);
        if (opt & DATE_OPT_UTC)
            use_utc();
        if (opt & DATE_OPT_SET) {
            struct timespec ts = {when, 0};
            if (clock_settime(CLOCK_REALTIME, &ts) != 0)
                vx_perror_msg("cannot set date");
        }
    }

    char fmt_buf[64];
    if (!fmt) {
        const char *zone = (opt & DATE_OPT_UTC) ? "%Z" : "%z";
        if (opt & DATE_OPT_ISO8601) {
            static constexpr const char *iso_parts[] = {"", "T%H", "T%H:%M", "T%H:%M:%S"};
            snprintf(fmt_buf, sizeof(fmt_buf), "%%Y-%%m-%%d%s%s", iso_parts[iso_precision],
                     iso_precision > 0 ? zone : "");
        } else if (opt & DATE_OPT_RFC2822) {
            snprintf(fmt_buf, sizeof(fmt_buf), "%%a, %%d %%b %%Y %%H:%%M:%%S %s", zone);
        } else {
            snprintf(fmt_buf, sizeof(fmt_buf), "%s", "%a %b %e %H:%M:%S %Z %Y");
        }
        fmt = fmt_buf;
    } else if (strncmp(fmt, "%f", 2) == 0) {
        fmt = "%Y.%m.%d-%H:%M:%S";
    }

    char *out = (char *)xmalloc(DATE_BUF_SIZE);
    out[0] = '\0';
    if (*fmt)
        strftime(out, DATE_BUF_SIZE, fmt, &tm);
    puts(out);
    free(out);
    return 0;
}
