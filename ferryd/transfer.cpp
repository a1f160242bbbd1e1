// Data connections and transfers: TYPE, REST, the active and passive
// addresses, the data connection itself, downloads through a reader thread
// and a ring of ten blocks, uploads, ABOR, MGET and MPUT, the storage and
// permission checks.
#include "ferryd.h"

#include "records.h"
#include "xem_services.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

// Serves the data side of an FTP session. PORT, EPRT, PASV and EPSV only record or prepare an
// endpoint; open_data_connection turns it into the connected socket sock when a transfer starts.
// Downloads pass through a ring of blocks that a reader thread fills from the file and the session
// thread sends, while uploads run in one loop from socket to file. Both loops watch the control
// connection and pending signals between blocks. TYPE and REST leave their values in globals, so
// they have to arrive before the transfer command they are meant for.
int transfer_type = 1;  // 1 binary, 0 ASCII
// Set by REST and used by the next transfer. The reader thread reads it directly, so do_retr
// clears it only after joining that thread. An append ignores the value but still clears it.
uint64_t rest_offset;

namespace {

// Nonzero makes open_data_connection accept on pasvsock instead of connecting out. A successful
// PORT or EPRT closes the listener and clears this, so the latest choice of mode wins.
unsigned char pasv_pending;
// Set by EPSV ALL and not cleared again: from then on PORT, EPRT and PASV are refused for the rest
// of the session.
int epsv_all;
int pasvsock = -1;
sockaddr_in sa;
sockaddr_in6 sa6;
// Holds the protocol number from EPRT; 2 makes open_data_connection use sa6, any other value sa.
int active_family;
bool active_set;

constexpr int ring_slots = 10;
constexpr int data_sockbuf = 327680;
constexpr size_t reader_stack = 64 * 1024;

// Runs on a socket before bind, because SO_REUSEADDR has no effect on a bind already done. The
// buffer sizes also belong before listen or connect, since TCP settles its window scaling during
// the handshake. An accepted socket gets the options once more. Results are ignored: a refused
// option costs speed, not the transfer.
void set_data_socket_options(int s)
{
    int on = 1, size = data_sockbuf;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void close_pasv()
{
    if (pasvsock >= 0)
        close(pasvsock);
    pasvsock = -1;
}

bool fxp_allowed()
{
    return config_prefix("ALLOW_FXP", "yes");
}

// An address a data connection may go to: the client's own, or with FXP
// allowed any that names a real remote host.
bool v4_target_ok(in_addr a)
{
    if (a.s_addr == remotename.sin_addr.s_addr && !client_is_ipv6())
        return true;
    if (!fxp_allowed() || client_is_ipv6())
        return false;
    uint32_t h = ntohl(a.s_addr);
    return h != 0 && (h >> 24) != 127 && !IN_MULTICAST(h) && h != INADDR_BROADCAST;
}

bool v6_target_ok(const in6_addr &a)
{
    if (client_is_ipv6() && !memcmp(&a, &remotename6.sin6_addr, sizeof a))
        return true;
    if (!fxp_allowed() || !client_is_ipv6())
        return false;
    // V4-mapped addresses are refused as well, so that an IPv4 destination cannot be written in
    // IPv6 form and get round the family rule.
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
           !IN6_IS_ADDR_V4MAPPED(&a);
}

// Shares the configured buffer among the sessions when CHANGE_BUFSIZE is on: 8192 bytes with 3
// users gives 2730. A count of zero or less is taken as one, which avoids dividing by zero. The
// floor of 2 matters to do_store, which receives block - 1 bytes: a request for zero bytes would
// return 0 and look like the end of the upload.
int block_size_now()
{
    int b = xfer_bufsize;
    if (config_is("CHANGE_BUFSIZE", "yes")) {
        int n = ferrydutmp_usercount("*");
        b = xfer_bufsize / (n > 0 ? n : 1);
    }
    return b < 2 ? 2 : b;
}

// The result goes to usleep, so it is in microseconds. The argument is what a negative XFER_DELAY
// stands for: downloads pass 0 and do not pause, uploads pass 500000 and rest half a second after
// each block.
long read_delay(long negative)
{
    long d = parse_auto32(config_getoption("XFER_DELAY"));
    return d < 0 ? negative : d;
}

// Repeats short writes until the whole block is out, and leaves errno set on failure. It expects a
// blocking descriptor, since EAGAIN counts as a failure here.
bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes nothing would otherwise repeat for ever, so it is reported as a full
        // disk.
        if (k == 0) {
            errno = ENOSPC;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// ---- download ring ---------------------------------------------------------

struct xfer_slot {
    // Bytes held in buf, meaningful only while full is 1. The reader never publishes an empty
    // block, so the value is then at least 1.
    std::atomic<int> len;
    // Says who owns the slot. At 0 the reader may write buf and len, at 1 the sender may read
    // them. Each side stores the flag last, with release order, and the other loads it with
    // acquire order, so the contents are visible before the change of owner.
    std::atomic<int> full;
    char *buf;
};

struct download {
    xfer_slot slots[ring_slots];
    // The semaphore only cuts the reader's wait short; the full flag of the slot decides whether
    // it may be filled. A surplus count therefore does no more than cause an extra look at the
    // flag.
    sem_t sem;     // free slots the reader may still fill (starts at 9)
    sem_t filled;  // posted by the reader after each block: wakes the sender
    int block;
    int fd;
    // Raised by the reader after its last block. Blocks may still be waiting in the ring at that
    // moment.
    std::atomic<int> done;
    std::atomic<int> stop;
    // True once both semaphores exist, so that free_download does not destroy one that was never
    // set up.
    bool sems_ready;
};

// Waits for a post or for ms milliseconds. sem_timedwait takes an absolute time, so the
// nanoseconds are carried into seconds: 980000000 plus 50 ms is 1030000000, which becomes one more
// second and 30000000. Post, timeout and interruption all return alike, so callers must test their
// own condition again.
void timed_wait(sem_t *s, long ms)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += ms * 1000000L;
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
    sem_timedwait(s, &ts);
}

// Fills the slots in ring order and is the only writer of their contents. It ends when the
// expected bytes are read, at end of file, on a read error or when stop is raised, and in each
// case raises done afterwards. It neither closes the file nor frees the ring; do_retr does both
// after the join.
void *reader_thread(void *arg)
{
    auto *d = static_cast<download *>(arg);
    struct stat st;
    off_t size = -1;
    if (fstat(d->fd, &st) == 0)
        size = st.st_size;
    else
        control_printf(2, "Read thread  lseek error!");
    uint64_t total = 0;
    // The comparison keeps the unsigned subtraction from wrapping: size 1000 with offset 400
    // leaves 600, while an offset of 1000 or more leaves 0 and no block is read. If fstat failed,
    // size stays -1 and the loop relies on end of file instead.
    uint64_t want = size >= 0 && uint64_t(size) > rest_offset ? uint64_t(size) - rest_offset : 0;
    off_t pos = off_t(rest_offset);
    int idx = 0;
    while (!d->stop.load()) {
        if (size >= 0 && total >= want)
            break;
        xfer_slot &s = d->slots[idx];
        // The slot is the sender's until it marks it empty and posts.
        while (s.full.load(std::memory_order_acquire) && !d->stop.load())
            timed_wait(&d->sem, 50);
        if (d->stop.load())
            break;
        // pread takes an explicit position, so the reader does not depend on the file offset and
        // the restart needs no lseek. A short read is published as a smaller block and the next
        // one starts right behind it.
        ssize_t n = pread(d->fd, s.buf, size_t(d->block), pos);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            control_printf(2, "Read thread read err ! errno %d ", errno);
            control_printf(2, "Thread  read  fail !");
            break;
        }
        if (n == 0)
            break;
        pos += n;
        total += uint64_t(n);
        s.len.store(int(n));
        // The length has to be in place before this store, because the sender may use the slot at
        // once. The post comes last so that a woken sender finds the flag already set.
        s.full.store(1, std::memory_order_release);
        sem_post(&d->filled);
        idx = (idx + 1) % ring_slots;
    }
    // The flag is raised after the last block was published, which the sender's end test depends
    // on. The extra post wakes a sender that is waiting on an empty ring.
    d->done.store(1, std::memory_order_release);
    sem_post(&d->filled);
    return nullptr;
}

// May run only when no reader thread is alive. It copes with a partly built download: the object
// starts zeroed, so buffers not yet allocated are null, which free accepts. The file descriptor
// stays with the caller.
void free_download(download *d)
{
    for (xfer_slot &s : d->slots)
        free(s.buf);
    if (d->sems_ready) {
        sem_destroy(&d->sem);
        sem_destroy(&d->filled);
    }
    delete d;
}

}  // namespace

// Opens a path for reading without blocking and without opening anything
// but a regular file or a directory.
int open_for_reading(const char *path, struct stat *st)
{
    if (stat(path, st) < 0)
        return -1;
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Compares the opened file with the one tested above by device and inode. If the name came to
    // mean another file in between, the call fails with EAGAIN rather than serve something whose
    // type was not checked. On success the caller gets the status of the open descriptor.
    struct stat now;
    if (fstat(fd, &now) < 0 || now.st_ino != st->st_ino || now.st_dev != st->st_dev) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    *st = now;
    return fd;
}

namespace {

// Runs one download from opening the file to the final reply. The file is opened before the data
// connection, so that a missing file or a directory is answered without a 150 reply. Setup errors
// are collected in failure and go through the same cleanup as a failed send.
void do_retr(const char *arg)
{
    long delay = read_delay(0);
    char *path = ferryd_cwd_mappath(arg);
    if (!path) {
        control_printf(2, "553 An unknown error occured on the server.");
        return;
    }
    struct stat st;
    int fd = open_for_reading(path, &st);
    free(path);
    if (fd < 0) {
        control_printf(2, "553 Error: %s.", strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        control_printf(2, "550 Error: Is a directory.");
        return;
    }
    if (open_data_connection()) {
        close(fd);
        return;
    }
    // Stops the running session timer; the send loop sets its own limit and session_alarm starts
    // the session timer again at the end.
    alarm(0);
    auto *d = new (std::nothrow) download();
    const char *failure = nullptr;
    pthread_t reader{};
    bool started = false;
    bool aborted = false;
    if (!d) {
        failure = "RdDataBufInit() fail";
    } else {
        d->block = block_size_now();
        d->fd = fd;
        if (sem_init(&d->sem, 0, 9) < 0 || sem_init(&d->filled, 0, 0) < 0) {
            failure = "sem_init fail";
        } else {
            d->sems_ready = true;
            for (xfer_slot &s : d->slots) {
                s.buf = static_cast<char *>(calloc(1, size_t(2) * size_t(d->block) + 1));
                if (!s.buf)
                    failure = "RdDataBufInit() fail";
            }
        }
    }
    if (!failure) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, reader_stack);
        // With all signals blocked in the reader they reach the session thread, where they
        // interrupt poll and are acted on. The mask must be changed before pthread_create, since a
        // thread inherits it at creation, and is put back right after.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);  // the reader inherits a full mask
        started = pthread_create(&reader, &attr, reader_thread, d) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        if (!started)
            failure = "Create read file thread error !";
    }
    if (!failure) {
        int idx = 0;
        size_t partial = 0;  // bytes of the slot at idx already sent
        for (;;) {
            xfer_slot &s = d->slots[idx];
            if (sig_term_pending || sig_alrm_pending)
                handle_pending_signals();  // a kick or a stalled block ends the session here
            // done must be tested before full. Once done is seen, every block published earlier is
            // visible too, so an empty slot at idx really is the end. In the reverse order the
            // reader could publish its last block between the two tests and that block would be
            // lost.
            if (d->done.load(std::memory_order_acquire) && !s.full.load(std::memory_order_acquire))
                break;
            // The file is passed as -1, so an abort closes the socket only. The reader may still
            // be inside pread on fd, which is closed further down after the join.
            if (control_input_pending() && check_abort(0, -1, sock)) {
                sock = -1;  // closed by the abort, between its two replies
                aborted = true;
                break;
            }
            if (s.full.load(std::memory_order_acquire)) {
                // Gives the client ten seconds for this round. It is renewed on each pass that has
                // a block to send, so a slow but moving download goes on while a stalled one
                // raises the alarm.
                alarm(10);
                // Every block that is ready goes out in one call (one at a
                // time when each block is followed by a pause).
                iovec iov[ring_slots];
                int count = 0;
                for (int k = 0; k < (delay ? 1 : ring_slots); k++) {
                    xfer_slot &t = d->slots[(idx + k) % ring_slots];
                    if (!t.full.load(std::memory_order_acquire))
                        break;
                    // Only the first slot can be partly sent. With 8192 bytes in it and partial at
                    // 5000, its entry starts at byte 5000 and covers 3192.
                    size_t off = k == 0 ? partial : 0;
                    iov[count++] = {t.buf + off, size_t(t.len.load()) - off};
                }
                msghdr m = {};
                m.msg_iov = iov;
                m.msg_iovlen = size_t(count);
                // MSG_DONTWAIT turns a full socket into EAGAIN, so the loop can wait for the
                // control connection as well. MSG_NOSIGNAL reports a closed peer as an error here
                // instead of raising SIGPIPE.
                ssize_t sent = sendmsg(sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
                    // Full: wait for room or for a control line (seen at the top).
                    pollfd w[2] = {{sock, POLLOUT, 0}, {0, POLLIN, 0}};
                    // Has no timeout of its own; the alarm set above interrupts it when the client
                    // stops reading.
                    if (poll(w, 2, -1) < 0 && errno == EINTR)
                        handle_pending_signals();
                    continue;
                }
                if (sent <= 0) {
                    control_printf(2, "Send  error !");
                    failure = "DoSend() fail";
                    break;
                }
                // Spreads the sent bytes over the slots in order. With three slots of 4096 and
                // 6000 sent, the first goes back to the reader and partial becomes 1904 in the
                // second. A slot is released only when its last byte is out, since the reader may
                // overwrite it from then on.
                while (sent > 0) {
                    xfer_slot &t = d->slots[idx];
                    size_t left = size_t(t.len.load()) - partial;
                    if (size_t(sent) < left) {
                        partial += size_t(sent);
                        break;
                    }
                    sent -= ssize_t(left);
                    partial = 0;
                    t.full.store(0, std::memory_order_release);
                    idx = (idx + 1) % ring_slots;
                    sem_post(&d->sem);
                }
            } else {
                // The short limit keeps signals and ABOR noticed while the disk is slower than the
                // network.
                timed_wait(&d->filled, 10);
            }
            if (delay)
                usleep(useconds_t(delay));
        }
    }
    // The reader uses d and fd, so it has to be stopped and joined before either is released. The
    // post wakes it if it is waiting for a free slot.
    if (started) {
        d->stop.store(1);
        sem_post(&d->sem);
        pthread_join(reader, nullptr);
    }
    if (d)
        free_download(d);
    close(fd);
    if (sock >= 0)
        close(sock);
    sock = -1;
    rest_offset = 0;
    session_alarm(control_timeout);
    if (aborted)
        return;
    // A failed setup or send ends the whole session, not just this command.
    if (failure) {
        control_printf(2, "%s", failure);
        control_printf(2, "426 Transfer aborted.");
        control_printf(2, "226 Aborted.");
        session_exit(0);
    }
    control_printf(1, "226 File transmission successful.");
}

// Serves STOR, APPE and MPUT. The target is checked and opened before the data connection, so a
// refusal needs no 150 reply. After that the loop moves blocks from socket to file until the
// client closes its side, which is the only way complete becomes true.
void do_store(const char *arg, bool append)
{
    char *path = ferryd_cwd_mappath(arg);
    if (!path) {
        control_printf(2, "553 Error: %s.", strerror(ENOMEM));
        return;
    }
    if (current_dir) {
        if (!disk_has_space(current_dir)) {
            control_printf(2, "452 Error: Insufficient storage space in system!");
            free(path);
            return;
        }
        if (iCheckMemCreate && !current_dir[0]) {
            control_printf(2, "553 Error: mapped %s. Only support write operation in USB storage device!", path);
            free(path);
            return;
        }
    }
    pre_write(path);
    long delay = read_delay(500000);
    struct stat st;
    // lstat looks at the name itself, so an existing symbolic link counts as not regular and is
    // refused further down instead of being followed.
    bool exists = lstat(path, &st) == 0;
    if (exists && config_is("ALLOWCOMMAND_DELE", "no")) {
        control_printf(2, "553 Error: Remote file is write protected.");
        free(path);
        return;
    }
    uint32_t answer = 0;
    if (rkv_path_query(path, &answer) < 0) {
        control_printf(2, "553 Error: %s.", strerror(errno));
        post_write(path);
        free(path);
        return;
    }
    // A nonzero answer from the message service gives a new file mode 0777, otherwise 0660, both
    // reduced by the umask. An existing file keeps its mode.
    mode_t mode = answer ? 0777 : 0660;
    // With REST 1000 before STOR the file is not truncated and writing starts at byte 1000; old
    // bytes beyond the end of the upload remain. APPE ignores the offset, because O_APPEND puts
    // each write at the end.
    uint64_t offset = append ? 0 : rest_offset;
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A restarted upload goes on in the file that is there.
    flags |= append ? O_APPEND : (offset ? 0 : O_TRUNC);
    if (exists && !S_ISREG(st.st_mode)) {
        control_printf(2, "553 Error: %s.", strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        post_write(path);
        free(path);
        return;
    }
    int fd = open(path, flags, mode);
    if (fd < 0) {
        control_printf(2, "553 Error: %s.", strerror(errno));
        post_write(path);
        free(path);
        return;
    }
    // Non-blocking mode was wanted for the open alone. write_all would take EAGAIN for a failed
    // write.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (open_data_connection()) {
        close(fd);
        post_write(path);
        free(path);
        return;
    }
    int block = block_size_now();
    // The size of the buffer is fixed here, while block may change with the number of sessions. If
    // 8192 is shared by 4 sessions, 2048 is allocated; when two leave, block_size_now gives 4096,
    // which is cut back to 2048.
    int allocated = block;
    char *buf = static_cast<char *>(malloc(size_t(block) + 1));
    if (!buf) {
        control_printf(2, "452 Error: low memory.");
        close(fd);
        close(sock);
        sock = -1;
        post_write(path);
        free(path);
        return;
    }
    alarm(0);
    if (!append && offset)
        lseek(fd, off_t(offset), SEEK_SET);
    rest_offset = 0;
    int sessions = config_is("CHANGE_BUFSIZE", "yes") ? ferrydutmp_usercount("*") : 0;
    bool complete = false;
    for (;;) {
        if (sig_term_pending || sig_alrm_pending)
            handle_pending_signals();
        if (control_input_pending()) {
            if (!check_abort(0, fd, sock)) {
                // Any other line ends the upload: the client is told, and the
                // data connection is closed so it does not wait for ever.
                close(fd);
                close(sock);
                control_printf(2, "426 Transfer aborted.");
            }
            fd = -1;
            sock = -1;
            break;
        }
        pollfd p[2] = {{sock, POLLIN, 0}, {0, POLLIN, 0}};
        int r = poll(p, 2, data_timeout * 1000);
        if (r < 0) {
            if (errno == EINTR) {
                handle_pending_signals();
                continue;
            }
            r = 0;
        }
        // A client that sends nothing for data_timeout seconds loses its session. session_exit is
        // the last step, so the sockets, post_write and the session record are dealt with first. A
        // poll error other than EINTR ends up here too.
        if (r == 0) {
            close(sock);
            sock = -1;
            close(fd);
            fd = -1;
            control_printf(2, "426 Kicked due to data transmission timeout.");
            post_write(path);
            ferrydutmp_end();
            session_exit(0);
        }
        if (p[1].revents && !(p[0].revents))
            continue;  // the control line is read at the top of the loop
        // Asks for at least one byte, so that a result of 0 can only mean that the client closed
        // the connection.
        ssize_t n = recv(sock, buf, size_t(block - 1 > 0 ? block - 1 : 1), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The data connection broke: what arrived stays, nothing is cut.
            close(fd);
            close(sock);
            fd = sock = -1;
            control_printf(2, "426 Transfer aborted.");
            break;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        size_t len = size_t(n);
        if (transfer_type == 0) {
            const void *z = memchr(buf, 0, len);
            if (z)
                len = size_t(static_cast<const char *>(z) - buf);
        }
        if (!write_all(fd, buf, len)) {
            control_printf(2, "452 Error: memory or disk space is not enough.");
            close(fd);
            close(sock);
            fd = sock = -1;
            // Deletes the partial file only if this upload began it from empty. After APPE or a
            // restart the file holds earlier data that must survive.
            if (!append && !offset)
                unlink(path);
            break;
        }
        if (sessions) {
            int now = ferrydutmp_usercount("*");
            if (now != sessions) {
                sessions = now;
                block = block_size_now();
                if (block > allocated)
                    block = allocated;
            }
        }
        if (delay)
            usleep(useconds_t(delay));
    }
    if (complete) {
        // The data is pushed to storage before the 226 reply goes out.
        fsync(fd);
        close(fd);
        close(sock);
        sock = -1;
        session_alarm(control_timeout);
        control_printf(1, "226 File transmission successful.");
    } else {
        session_alarm(control_timeout);
    }
    free(buf);
    post_write(path);
    free(path);
}

// Splits the argument at runs of spaces; each name of at most 253 bytes is
// served as a command of its own.
void for_each_name(const char *arg, void (*fn)(const char *))
{
    const char *p = arg;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p)
            return;
        size_t n = strcspn(p, " ");
        // The buffer holds 253 bytes and the terminator. A longer name ends the list, so the names
        // behind it are not served.
        if (n >= 254)
            return;
        char name[254];
        memcpy(name, p, n);
        name[n] = 0;
        fn(name);
        p += n;
    }
}

void stor_one(const char *name)
{
    do_store(name, false);
}

}  // namespace

// Reads one control line and returns 1 if it was an ABOR. It then has closed both descriptors
// given to it, so the caller must forget them; -1 means there is none to close. With wait nonzero
// it returns 0 at once when no input is pending, with 0 it goes straight to the read.
int check_abort(int wait, int fd, int data_socket)
{
    if (wait && !control_input_pending())
        return 0;
    char line[256];
    int n;
    do {
        n = control_read_line(line, sizeof line);
    } while (n == -2);
    if (n <= 0)
        return 0;
    // Searched for anywhere in the line, because clients may send Telnet control bytes ahead of
    // the command. The match is case-sensitive.
    if (!strstr(line, "ABOR"))
        return 0;
    control_printf(2, "426 Transfer aborted.");
    if (fd >= 0)
        close(fd);
    if (data_socket >= 0)
        close(data_socket);
    control_printf(2, "226 Aborted.");
    session_alarm(control_timeout);
    return 1;
}

bool disk_has_space(const char *path)
{
    struct statvfs v;
    if (!path || statvfs(path, &v) < 0)
        return false;
    // f_bavail counts the blocks open to ordinary users, so space reserved for root does not count
    // as free. One free block is enough; a null path or a failed statvfs counts as no space.
    return v.f_blocks > 0 && v.f_bavail > 0;
}

// Asks the message service about a path. It fails only when the path does not fit the message. A
// service that fails or sends no reply leaves the answer at 0 and still returns 0, so callers
// cannot tell that from a real 0. The reply belongs to this function, which frees it after
// reading.
int rkv_path_query(const char *path, uint32_t *answer)
{
    *answer = 0;
    unsigned char msg[rkv::size];
    if (!rkv_pack(path, msg, host_order)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    XEM_MSG_Init(0);
    void *reply = nullptr;
    if (XEM_MSG_SendAndRecv(msg, &reply, 5000) == 0 && reply) {
        *answer = get_u32(static_cast<unsigned char *>(reply) + rkv::answer, host_order);
        XEM_MSG_Free(reply);
    }
    return 0;
}

// Returns 0 with sock connected and the 150 reply sent, or 1 after a 425 reply. The caller owns
// sock afterwards and closes it.
int open_data_connection()
{
    const char *kind = transfer_type ? "BINARY" : "ASCII";
    if (pasv_pending) {
        for (;;) {
            sockaddr_storage peer = {};
            socklen_t len = sizeof peer;
            int s = accept4(pasvsock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EINTR) {
                    handle_pending_signals();
                    continue;
                }
                control_printf(2, "425-Unable to accept data connection.\r\n425 %s.", strerror(errno));
                return 1;
            }
            // Only the client itself may connect to the passive port.
            bool same = false;
            if (peer.ss_family == AF_INET && !client_is_ipv6())
                same = reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr == remotename.sin_addr.s_addr;
            else if (peer.ss_family == AF_INET6 && client_is_ipv6())
                same = !memcmp(&reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, &remotename6.sin6_addr,
                               sizeof(in6_addr));
            // A stranger's connection is dropped and the wait goes on, so it does not use up the
            // client's passive port.
            if (!same && !fxp_allowed()) {
                close(s);
                continue;
            }
            // A listener serves one connection only; the next passive transfer needs a new PASV or
            // EPSV.
            close_pasv();
            set_data_socket_options(s);
            sock = s;
            break;
        }
    } else {
        if (!active_set) {
            control_printf(2, "425-Unable to establish data connection.\r\n425 %s.", strerror(EDESTADDRREQ));
            return 1;
        }
        bool v6 = active_family == 2;
        int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            return 1;
        }
        set_data_socket_options(s);
        sockaddr_storage local = {};
        socklen_t llen;
        if (v6) {
            auto *l6 = reinterpret_cast<sockaddr_in6 *>(&local);
            *l6 = name6;
            l6->sin6_family = AF_INET6;
            // Starts from the server's own address name6, but port 0 lets the kernel choose a free
            // one.
            l6->sin6_port = 0;
            // A link-local address is ambiguous without its interface, so the index of br0 is
            // used; other addresses get scope 0.
            l6->sin6_scope_id = if_nametoindex("br0");
            if (!IN6_IS_ADDR_LINKLOCAL(&l6->sin6_addr))
                l6->sin6_scope_id = 0;
            llen = sizeof(sockaddr_in6);
        } else {
            auto *l4 = reinterpret_cast<sockaddr_in *>(&local);
            *l4 = name;
            l4->sin_family = AF_INET;
            l4->sin_port = 0;
            llen = sizeof(sockaddr_in);
        }
        int rc;
        if (config_is("DATAPORT20", "yes")) {
            // Port 20 is privileged, so the effective user becomes root for the bind alone. errno
            // is saved across the switch back, since seteuid may change it and the 425 reply
            // prints the reason for the bind failure.
            uid_t was = geteuid();
            if (v6)
                reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = htons(20);
            else
                reinterpret_cast<sockaddr_in *>(&local)->sin_port = htons(20);
            if (seteuid(0) < 0) {
            }
            rc = bind(s, reinterpret_cast<sockaddr *>(&local), llen);
            int e = errno;
            if (seteuid(was) < 0) {
            }
            errno = e;
        } else {
            rc = bind(s, reinterpret_cast<sockaddr *>(&local), llen);
        }
        if (rc < 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            close(s);
            return 1;
        }
        for (;;) {
            rc = v6 ? connect(s, reinterpret_cast<sockaddr *>(&sa6), sizeof sa6)
                    : connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            if (rc < 0 && errno == EINTR) {
                handle_pending_signals();
                continue;
            }
            break;
        }
        if (rc < 0) {
            control_printf(2, "425-Unable to establish data connection.\r\n425 %s.", strerror(errno));
            close(s);
            return 1;
        }
        sock = s;
    }
    control_printf(1, "150 %s data connection established.", kind);
    return 0;
}

void command_type(const char *arg)
{
    if (arg[0] == 'A' || arg[0] == 'a') {
        transfer_type = 0;
        control_printf(1, "200 Transfer type changed to ASCII");
    } else if (arg[0] == 'I' || arg[0] == 'i') {
        transfer_type = 1;
        control_printf(1, "200 Transfer type changed to BINARY");
    } else {
        control_printf(2, "500 Type '%c' not supported.", arg[0]);
    }
    ferrydutmp_changemode(int(getpid()), 1);
}

void command_rest(const char *arg)
{
    // Text that does not start with a number gives 0, which means a transfer from the beginning.
    rest_offset = strtoull(arg, nullptr, 10);
    control_printf(1, "350 Restarting at offset %llu.", static_cast<unsigned long long>(rest_offset));
}

void command_port(const char *arg)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    // Numbers that are missing stay 0, so an address without its port part yields port 0 and is
    // refused below.
    unsigned long v[6] = {};
    const char *p = arg;
    for (int i = 0; i < 6 && *p; i++) {
        char *end;
        if (*p < '0' || *p > '9') {
            control_printf(2, "500 Syntax error.");
            return;
        }
        v[i] = strtoul(p, &end, 10);
        if (v[i] > 255 || (*end && *end != ',')) {
            control_printf(2, "500 Syntax error.");
            return;
        }
        p = *end ? end + 1 : end;
    }
    in_addr a;
    a.s_addr = htonl(uint32_t(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]));
    if (!v4_target_ok(a)) {
        control_printf(2, "500 The given address is not yours.");
        return;
    }
    // The port arrives as two bytes, high one first: 200,10 gives 200 * 256 + 10 = 51210. Ports up
    // to 1024 are refused, which keeps data connections away from well-known services.
    unsigned long port = v[4] * 256 + v[5];
    if (port <= 1024) {
        control_printf(2, "504 Command not implemented for that parameter.");
        return;
    }
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(uint16_t(port));
    active_set = true;
    if (pasv_pending) {
        close_pasv();
        pasv_pending = 0;
    }
    control_printf(1, "200 PORT %lu.%lu.%lu.%lu:%lu OK", v[0], v[1], v[2], v[3], port);
}

void command_eprt(const char *arg)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    if (strlen(arg) < 5) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    char d = arg[0];
    const char *f1 = arg + 1;
    const char *e1 = strchr(f1, d);
    const char *e2 = e1 ? strchr(e1 + 1, d) : nullptr;
    const char *e3 = e2 ? strchr(e2 + 1, d) : nullptr;
    if (!e3) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    char proto_text[16], addr[51], port_text[16];
    size_t n1 = size_t(e1 - f1), n2 = size_t(e2 - e1 - 1), n3 = size_t(e3 - e2 - 1);
    if (n1 == 0 || n1 >= sizeof proto_text || n2 == 0 || n2 > 50 || n3 == 0 || n3 >= sizeof port_text) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    mystrncpy(proto_text, f1, n1);
    mystrncpy(addr, e1 + 1, n2);
    mystrncpy(port_text, e2 + 1, n3);
    char *end;
    long proto = strtol(proto_text, &end, 10);
    if (*end) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    if (proto != 1 && proto != 2) {
        control_printf(2, "522 Protocol unsupported, use (1)");
        return;
    }
    long port = strtol(port_text, &end, 10);
    if (*end || port < 0 || port > 65535) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    in_addr a4{};
    in6_addr a6{};
    if ((proto == 1 && inet_pton(AF_INET, addr, &a4) != 1) || (proto == 2 && inet_pton(AF_INET6, addr, &a6) != 1)) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    // The family asked for must also be that of the control connection; each check refuses the
    // other one.
    if (proto == 1 ? !v4_target_ok(a4) : !v6_target_ok(a6)) {
        control_printf(2, "500 The given address is not yours.");
        return;
    }
    if (port <= 1024) {
        control_printf(2, "504 Command not implemented for that parameter.");
        return;
    }
    if (proto == 1) {
        sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr = a4;
        sa.sin_port = htons(uint16_t(port));
    } else {
        sa6 = {};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = a6;
        sa6.sin6_port = htons(uint16_t(port));
    }
    active_family = int(proto);
    active_set = true;
    if (pasv_pending) {
        close_pasv();
        pasv_pending = 0;
    }
    control_printf(1, "200 EPRT %s:%i OK", addr, int(port));
}

void command_pasv(const char *)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    close_pasv();
    pasvsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse before the bind, so that a port whose last connection
    // is still in TIME_WAIT can be offered again.
    set_data_socket_options(pasvsock);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    const char *ports = config_getoption("PASSIVE_PORTS");
    if (*ports) {
        bool bound = false;
        // Tries the configured ports in order and takes the first that binds; a negative value
        // from int_from_list marks the end of the list. Without a list the port stays 0 and the
        // kernel picks one.
        for (int i = 0;; i++) {
            int port = int_from_list(ports, i);
            if (port < 0)
                break;
            local.sin_port = htons(uint16_t(port));
            if (bind(pasvsock, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
                bound = true;
                break;
            }
        }
        if (!bound) {
            close_pasv();
            control_printf(2, "425 Error: Unable to bind data socket.");
            return;
        }
    } else if (bind(pasvsock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        close_pasv();
        return;
    }
    if (listen(pasvsock, 1) < 0) {
        control_printf(2, "425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close_pasv();
        return;
    }
    socklen_t len = sizeof local;
    // Needed because the kernel may have chosen the port, which is known only after the bind.
    getsockname(pasvsock, reinterpret_cast<sockaddr *>(&local), &len);
    in_addr shown = name.sin_addr;
    // Changes only the address told to the client; the listener still accepts on all local
    // addresses.
    const char *override_ip = config_getoption("OVERRIDE_IP");
    if (*override_ip)
        inet_pton(AF_INET, override_ip, &shown);
    uint32_t h = ntohl(shown.s_addr);
    int port = ntohs(local.sin_port);
    // The port is split into two bytes: 50000 is shown as 195,80, since 195 * 256 + 80 = 50000.
    control_printf(1, "227 Entering Passive Mode (%i,%i,%i,%i,%i,%i)", int(h >> 24), int((h >> 16) & 255),
                   int((h >> 8) & 255), int(h & 255), port / 256, port % 256);
    pasv_pending = 1;
}

void command_epsv(const char *arg)
{
    int family;
    if (!*arg || !strncasecmp(arg, "ALL", 3)) {
        if (*arg)
            epsv_all = 1;
        // With no protocol number the family follows g_epsv. EPSV ALL also goes on to open a
        // listener, just like a plain EPSV.
        family = g_epsv ? AF_INET6 : AF_INET;
    } else {
        char *end;
        long v = strtol(arg, &end, 10);
        if (*end) {
            control_printf(2, "500 Syntax error.");
            return;
        }
        if (v == 1)
            family = AF_INET;
        else if (v == 2)
            family = AF_INET6;
        else {
            control_printf(2, "522 Network protocol not supported, use (1,2)");
            return;
        }
    }
    close_pasv();
    pasvsock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_data_socket_options(pasvsock);
    sockaddr_storage local = {};
    socklen_t len;
    if (family == AF_INET6) {
        auto *l = reinterpret_cast<sockaddr_in6 *>(&local);
        l->sin6_family = AF_INET6;
        l->sin6_addr = in6addr_any;
        len = sizeof *l;
    } else {
        auto *l = reinterpret_cast<sockaddr_in *>(&local);
        l->sin_family = AF_INET;
        l->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *l;
    }
    if (bind(pasvsock, reinterpret_cast<sockaddr *>(&local), len) < 0) {
        control_printf(2, "500-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        close_pasv();
        return;
    }
    if (listen(pasvsock, 1) < 0) {
        control_printf(2, "500-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close_pasv();
        return;
    }
    len = sizeof local;
    getsockname(pasvsock, reinterpret_cast<sockaddr *>(&local), &len);
    int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    // Only the port is given; the client connects to the address it already uses for the control
    // connection.
    control_printf(1, "229 Entering extended passive mode (|||%i|)", port);
    pasv_pending = 1;
}

void command_retr(const char *arg)
{
    do_retr(arg);
}

void command_stor(const char *arg)
{
    do_store(arg, false);
}

void command_appe(const char *arg)
{
    do_store(arg, true);
}

void command_mget(const char *arg)
{
    for_each_name(arg, do_retr);
}

void command_mput(const char *arg)
{
    for_each_name(arg, stor_one);
}
