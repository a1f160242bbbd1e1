// top [-b] [-n count] [-d seconds]: the busiest processes, refreshed every
// few seconds. Percentages are computed with scaled integers, without a
// division per line.
#include "libvx.h"

#include <algorithm>

namespace {

constexpr const char top_options[] = "d:n:b";
// Each bit is the position of its letter in top_options: d, n and b give 1, 2 and 4. Reordering
// the string means renumbering these.
enum : uint32_t { TOP_OPT_DELAY = 1, TOP_OPT_COUNT = 2, TOP_OPT_BATCH = 4 };

// Has to cover the fields scan_processes copies into a top_entry; a new column may need another
// flag here and then a new value in the assertion.
constexpr unsigned TOP_SCAN = SCAN_PID | SCAN_PPID | SCAN_UIDGID | SCAN_COMM | SCAN_STATE |
                              SCAN_VSZ | SCAN_STIME | SCAN_UTIME;
static_assert(TOP_SCAN == 0x3633, "the facts top shows");

constexpr int SCREEN_WIDTH = 79;
constexpr int SCREEN_ROWS = 20;
constexpr unsigned UPSCALE = 100;

struct top_entry {
    unsigned long vsz;
    unsigned long ticks;   // system + user time
    unsigned long pcpu;    // ticks since the previous update
    unsigned pid, ppid, uid;
    char state[4];
    char comm[16];
};

struct save_hist {
    unsigned long ticks;
    unsigned pid;
};

struct jiffy_counts {
    unsigned long long usr, nic, sys, idle, iowait, irq, softirq, steal;
    unsigned long long total, busy;
};

// The top array lasts for one update, while prev_hist and the jiffy counts carry over to the next
// one, which measures its deltas against them.
struct top_state {
    top_entry *top;
    int ntop;
    save_hist *prev_hist;
    int prev_hist_count;
    jiffy_counts jif, prev_jif;
    unsigned long total_pcpu;   // sum of the deltas of this update
};
top_state G;

void get_jiffy_counts()
{
    // A relative name: top_main must have changed to /proc before this runs.
    FILE *fp = fopen("stat", "r");
    char line[256];
    jiffy_counts &j = G.jif;
    G.prev_jif = j;
    // Zeroed so that fields absent from a shorter line count as 0; the check below insists on the
    // first four.
    j = {};
    if (!fp || !fgets(line, sizeof(line), fp) ||
        sscanf(line, "cpu  %lld %lld %lld %lld %lld %lld %lld %lld", (long long *)&j.usr,
               (long long *)&j.nic, (long long *)&j.sys, (long long *)&j.idle, (long long *)&j.iowait,
               (long long *)&j.irq, (long long *)&j.softirq, (long long *)&j.steal) < 4)
        vx_error_msg_and_die("failed to read /proc/stat");
    fclose(fp);
    j.total = j.usr + j.nic + j.sys + j.idle + j.iowait + j.irq + j.softirq + j.steal;
    j.busy = j.total - j.idle - j.iowait;
}

// Deltas against the previous update, then this update becomes the previous.
void do_stats()
{
    get_jiffy_counts();
    save_hist *hist = (save_hist *)xmalloc(sizeof(save_hist) * size_t(G.ntop ? G.ntop : 1));
    G.total_pcpu = 0;
    int last = 0;
    for (int n = 0; n < G.ntop; n++) {
        top_entry &e = G.top[n];
        hist[n].ticks = e.ticks;
        hist[n].pid = e.pid;
        e.pcpu = 0;
        // The lists are mostly in the same order: search on from the last
        // match, wrapping around.
        for (int k = 0; k < G.prev_hist_count; k++) {
            // With five old entries and last at 3, the order is 3, 4, 0, 1, 2. A pid without an
            // old entry runs through them all and keeps pcpu at 0.
            int i = (last + k) % G.prev_hist_count;
            if (G.prev_hist[i].pid == e.pid) {
                e.pcpu = e.ticks - G.prev_hist[i].ticks;
                last = i;
                break;
            }
        }
        G.total_pcpu += e.pcpu;
    }
    // Freed only now because the loop above still reads it. In the first pass it is null, which
    // free accepts.
    free(G.prev_hist);
    G.prev_hist = hist;
    G.prev_hist_count = G.ntop;
}

// Strict comparisons, as the sort requires: entries equal in all three values count as equivalent,
// and stable_sort leaves them in scan order.
bool busier_first(const top_entry &a, const top_entry &b)
{
    if (a.pcpu != b.pcpu)
        return a.pcpu > b.pcpu;
    if (a.vsz != b.vsz)
        return a.vsz > b.vsz;
    return a.ticks > b.ticks;
}

struct mem_info {
    unsigned long total, used, free, shared, buffers, cached;
};

// Kilobyte counts from meminfo: "Key: N kB" lines in any order, or the old
// layout with a header line and one "Mem:" line in bytes.
mem_info read_meminfo()
{
    mem_info m = {};
    FILE *fp = xfopen("meminfo", "r");
    char line[256];
    char unit[16];
    // The first line decides the layout. If it is not MemTotal, it is taken as the header and the
    // next line has to be the "Mem:" one.
    if (fgets(line, sizeof(line), fp) && sscanf(line, "MemTotal: %lu %15s", &m.total, unit) == 2) {
        struct {
            const char *key;
            unsigned long *value;
        } const keys[] = {
            {"MemFree: %lu %15s", &m.free},
            {"MemShared: %lu %15s", &m.shared},
            {"Buffers: %lu %15s", &m.buffers},
            {"Cached: %lu %15s", &m.cached},
        };
        while (fgets(line, sizeof(line), fp)) {
            for (const auto &k : keys) {
                unsigned long v;
                // The pattern is matched from the start of the line, so "SwapCached:" is not
                // mistaken for "Cached:". A field changes only when both number and unit were
                // read.
                if (sscanf(line, k.key, &v, unit) == 2) {
                    *k.value = v;
                    break;
                }
            }
        }
        m.used = m.total - m.free;
    } else if (fgets(line, sizeof(line), fp) &&
               sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &m.total, &m.used, &m.free, &m.shared,
                      &m.buffers, &m.cached) == 6) {
        m.total /= 1024;
        m.used /= 1024;
        m.free /= 1024;
        m.shared /= 1024;
        m.buffers /= 1024;
        m.cached /= 1024;
    }
    fclose(fp);
    return m;
}

unsigned percent_of(unsigned long long jiffies_now, unsigned long long jiffies_before, unsigned long long total_diff)
{
    // Multiplying first keeps small shares from vanishing; the result is truncated, so 33 of 200
    // jiffies give 3300 / 200 = 16. The caller must not pass a total_diff of 0.
    return unsigned(UPSCALE * (jiffies_now - jiffies_before) / total_diff);
}

void display_status(int count, bool batch)
{
    char line[SCREEN_WIDTH + 2];

    mem_info m = read_meminfo();
    snprintf(line, sizeof(line) - 1, "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached", m.used,
             m.free, m.shared, m.buffers, m.cached);
    printf(batch ? "%s\n" : "\033[H\033[J%s\n", line);

    const jiffy_counts &j = G.jif, &p = G.prev_jif;
    unsigned long long total_diff = j.total - p.total;
    if (total_diff == 0)
        total_diff = 1;
    printf("CPU:%4u%% usr%4u%% sys%4u%% nice%4u%% idle%4u%% io%4u%% irq%4u%% softirq\n",
           percent_of(j.usr, p.usr, total_diff), percent_of(j.sys, p.sys, total_diff),
           percent_of(j.nic, p.nic, total_diff), percent_of(j.idle, p.idle, total_diff),
           percent_of(j.iowait, p.iowait, total_diff), percent_of(j.irq, p.irq, total_diff),
           percent_of(j.softirq, p.softirq, total_diff));

    char load[15];
    ssize_t n = open_read_close("loadavg", load, sizeof(load) - 1);
    // A failed read gives an empty string. The 14 bytes read are just enough for three averages
    // below 10, such as "0.15 0.10 0.05".
    load[n > 0 ? n : 0] = '\0';
    printf("Load average: %s\n", load);

    // No newline here: each row prints its own in front, so the last row does not scroll the
    // screen.
    snprintf(line, sizeof(line) - 1, "%s", "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND");
    printf(batch ? "%s" : "\033[7m%s\033[0m", line);

    // Memory: vsz * scale >> shift is the percentage of MemTotal.
    unsigned pmem_shift = 21;
    uint64_t pmem_scale = (uint64_t(UPSCALE) << pmem_shift) / (m.total ? m.total : 1);
    // Dividing by 4 while taking 2 off the shift keeps the ratio. With a MemTotal of 100000 the
    // scale goes 2097, 524, 131 and the shift ends at 17.
    while (pmem_scale >= 512) {
        pmem_scale /= 4;
        pmem_shift -= 2;
    }
    // Half a unit, added before the shift so that it rounds to the nearest percent.
    uint64_t pmem_half = (uint64_t(1) << pmem_shift) / 2;

    // CPU: delta * scale >> shift is the share of the busy time.
    unsigned long long busy_jifs = j.busy - p.busy;
    // If the listed processes explain less than the busy time, their deltas are measured against
    // the busy time, so the unexplained part is not spread over them.
    if (G.total_pcpu < busy_jifs)
        G.total_pcpu = (unsigned long)busy_jifs;
    unsigned pcpu_shift = 6;
    uint64_t pcpu_scale = uint64_t(UPSCALE) * 64 * uint16_t(busy_jifs);
    // Zero would never reach the limit of the next loop, which would then run forever.
    if (pcpu_scale == 0)
        pcpu_scale = 1;
    // Enlarged before the integer division below, which would otherwise lose most of the
    // precision.
    while (pcpu_scale < (uint64_t(1) << 30)) {
        pcpu_scale *= 4;
        pcpu_shift += 2;
    }
    uint64_t divisor = uint64_t(uint16_t(j.total - p.total)) * G.total_pcpu;
    pcpu_scale /= divisor ? divisor : 1;
    // Example: 100 busy of 400 jiffies and total_pcpu 100 give 2621440000 / 40000 = 65536 at shift
    // 18, reduced here to 256 at shift 10. A delta of 40 then yields (10240 + 512) >> 10 = 10
    // percent.
    while (pcpu_scale >= 1024) {
        pcpu_scale /= 4;
        pcpu_shift -= 2;
    }
    uint64_t pcpu_half = (uint64_t(1) << pcpu_shift) / 2;

    if (!batch && count > SCREEN_ROWS)
        count = SCREEN_ROWS;
    for (int i = 0; i < count; i++) {
        const top_entry &e = G.top[i];
        char vsz_text[24];
        // Both forms are seven characters wide: 150000 kB prints as 146m, smaller sizes stay in
        // kB.
        if (e.vsz >= 100000)
            snprintf(vsz_text, sizeof(vsz_text), "%6ldm", long(e.vsz / 1024));
        else
            snprintf(vsz_text, sizeof(vsz_text), "%7ld", long(e.vsz));
        unsigned pmem = unsigned((e.vsz * pmem_scale + pmem_half) >> pmem_shift);
        unsigned pcpu = unsigned((e.pcpu * pcpu_scale + pcpu_half) >> pcpu_shift);
        // The row with its leading newline: at most 80 characters.
        char row[SCREEN_WIDTH + 2];
        int len = snprintf(row, sizeof(row), "\n%5u%6u %-8.8s %s%s%4u%%%4u%% ", e.pid, e.ppid,
                           get_cached_username(e.uid), e.state, vsz_text, pmem, pcpu);
        // snprintf returns the length the full text would have had, so a truncated row must be
        // clamped before computing the room left.
        if (len > int(sizeof(row)) - 1)
            len = int(sizeof(row)) - 1;
        fputs(row, stdout);
        // The leading newline is part of len but takes no column. As len is at least 1, room + 1
        // fits in cmdline.
        int room = SCREEN_WIDTH - (len - 1);
        if (room > 0) {
            char cmdline[SCREEN_WIDTH + 1];
            read_cmdline(cmdline, room + 1, e.pid, e.comm);
            fputs(cmdline, stdout);
        }
    }
    // The carriage return leaves the cursor on the last row without scrolling; the flush makes the
    // update visible before the sleep.
    putchar(batch ? '\n' : '\r');
    fflush(stdout);
}

void clear_entries()
{
    free(G.top);
    G.top = nullptr;
    G.ntop = 0;
}

void scan_processes()
{
    proc_entry *p = nullptr;
    while ((p = procps_scan(p, TOP_SCAN))) {
        // xrealloc may move the array, so the reference to the new entry is taken afterwards and
        // holds only until the next round.
        G.top = (top_entry *)xrealloc(G.top, sizeof(top_entry) * size_t(G.ntop + 1));
        top_entry &e = G.top[G.ntop++];
        e.vsz = p->vsz;
        e.ticks = p->stime + p->utime;
        e.pcpu = 0;
        e.pid = p->pid;
        e.ppid = p->ppid;
        e.uid = p->uid;
        memcpy(e.state, p->state, sizeof(e.state));
        memcpy(e.comm, p->comm, sizeof(e.comm));
    }
    if (G.ntop == 0)
        vx_error_msg_and_die("no process info in /proc");
}

}  // namespace

int top_main(int, char **argv)
{
    char *delay_arg = nullptr, *count_arg = nullptr;
    opt_complementary = "-";
    uint32_t opt = getopt32(argv, top_options, &delay_arg, &count_arg);
    unsigned interval = (opt & TOP_OPT_DELAY) ? xatou16(delay_arg) : 5;
    // Zero means no limit, so -n 0 runs on just like a missing -n.
    unsigned iterations = (opt & TOP_OPT_COUNT) ? xatoi_u(count_arg) : 0;
    bool batch = opt & TOP_OPT_BATCH;

    xchdir("/proc");
    bool first = true;
    for (;;) {
        scan_processes();
        do_stats();
        if (first) {
            // The first pass only takes the counters to measure against.
            first = false;
            clear_entries();
            // A short wait instead of the full interval, so the first screen appears quickly, with
            // shares measured over about a tenth of a second.
            usleep(100000);
            continue;
        }
        std::stable_sort(G.top, G.top + G.ntop, busier_first);
        display_status(G.ntop, batch);
        clear_entries();
        clear_username_cache();
        // The measuring pass is not counted: -n 3 shows three screens, and the program leaves
        // without sleeping after the last.
        if (iterations && --iterations == 0)
            break;
        sleep(interval);
    }
    putchar('\n');
    return 0;
}
