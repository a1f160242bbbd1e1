// Redirections: opening targets, moving descriptors into place with frames
// that save and restore the previous descriptors, and here-documents.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// In saved[], SLOT_EMPTY means the frame has not touched that descriptor; SLOT_CLOSED means it was
// not open before, so undoing it is a plain close.
constexpr int SLOT_EMPTY = -2;
constexpr int SLOT_CLOSED = -3;
// The shell writes this much into the pipe before anyone reads it, so the text has to fit the
// pipe's buffer or the shell would block on itself.
constexpr size_t HEREDOC_DIRECT_MAX = 4096;

struct redir_frame {
    redir_frame *link;
    int saved[10];
    int null_count;
};

static redir_frame *redir_list;
static int null_redirs;

// F_DUPFD takes the lowest free descriptor at or above to, so the copy lands on to itself only if
// the caller closed it first. A full descriptor table gives -2; other failures raise an error.
int copy_fd(int from, int to)
{
    int fd = fcntl(from, F_DUPFD, to);
    if (fd < 0) {
        if (errno == EMFILE)
            return -2;
        sh_error("%d: %m", from);
    }
    return fd;
}

SH_NORETURN static void open_error(const char *name, int creating)
{
    int e = errno;
    sh_error("cannot %s %s: %s", creating ? "create" : "open", name, err_text(e, creating));
}

// Refuses an existing regular file but still allows devices and pipes. For /dev/null, stat finds
// no regular file, the O_EXCL open fails with EEXIST, and the plain open then succeeds.
static int open_noclobber(const char *name)
{
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    fd = open(name, O_WRONLY, 0666);
    if (fd < 0)
        return fd;
    struct stat st2;
    if (fstat(fd, &st2) < 0 || S_ISREG(st2.st_mode) || st2.st_dev != st.st_dev || st2.st_ino != st.st_ino) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

static int open_heredoc(node *n)
{
    int pip[2];
    if (pipe(pip) < 0)
        sh_error("pipe call failed");
    node *doc = n->here.doc;
    const char *text = doc ? doc->word.text : "";
    size_t len = strlen(text);
    if (n->type == NODE_HEREDOC_LITERAL && len <= HEREDOC_DIRECT_MAX) {
        full_write(pip[1], text, len);
    } else if (fork_shell(nullptr, nullptr, FORK_NOJOB) == 0) {
        close(pip[0]);
        // A key signal sent to the whole foreground group cannot end the writer early. SIGPIPE at
        // its default ends it once the reader has gone.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        if (n->type == NODE_HEREDOC_LITERAL)
            full_write(pip[1], text, len);
        else if (doc)
            expand_heredoc(doc, pip[1]);
        _exit(0);
    }
    // While the shell held this write end, the reader would not see end of file.
    close(pip[1]);
    return pip[0];
}

static int open_redirect(node *n)
{
    const char *name = n->file.expfname;
    int fd;
    switch (n->type) {
    case NODE_REDIR_IN:
        fd = open(name, O_RDONLY);
        if (fd < 0)
            open_error(name, 0);
        return fd;
    case NODE_REDIR_INOUT:
        fd = open(name, O_RDWR | O_CREAT, 0666);
        break;
    case NODE_REDIR_OUT:
        if (Cflag) {
            fd = open_noclobber(name);
            break;
        }
        [[fallthrough]];
    case NODE_REDIR_CLOBBER:
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case NODE_REDIR_APPEND:
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
    case NODE_HEREDOC_LITERAL:
    case NODE_HEREDOC:
        return open_heredoc(n);
    // Duplications open nothing here; apply_redirs works from dupfd instead.
    default:
        return -1;
    }
    if (fd < 0)
        open_error(name, 1);
    return fd;
}

void apply_redirs(node *list, int flags)
{
    // Counts calls that pushed no frame, so that pops can be paired with calls. An empty list
    // makes it 1; a saving call then stores 1 in its frame and resets the count to 0. The first
    // pop reaches -1, undoes the frame and restores 1; the second just lowers it to 0.
    null_redirs++;
    if (!list)
        return;
    intr_off();
    redir_frame *sv = nullptr;
    if (flags & REDIR_SAVE) {
        sv = static_cast<redir_frame *>(sh_malloc(sizeof(redir_frame)));
        sv->link = redir_list;
        sv->null_count = null_redirs - 1;
        for (int &s : sv->saved)
            s = SLOT_EMPTY;
        redir_list = sv;
        null_redirs = 0;
    }
    for (node *n = list; n; n = n->file.next) {
        int fd = n->file.fd;
        bool dup = n->type == NODE_DUP_OUT || n->type == NODE_DUP_IN;
        if (dup && n->dup.dupfd == fd)
            continue;
        int newfd = open_redirect(n);
        // open returns the lowest free descriptor, so getting fd itself shows that it was closed
        // before and needs no copying.
        if (newfd == fd) {
            if (sv && fd < 10 && sv->saved[fd] == SLOT_EMPTY)
                sv->saved[fd] = SLOT_CLOSED;
            continue;
        }
        // Only the first redirection of a descriptor saves it: in >a >b the second finds the slot
        // taken and just closes a. Saved copies sit at 10 or above and do not survive an exec.
        if (sv && fd < 10 && sv->saved[fd] == SLOT_EMPTY) {
            int i = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (i < 0) {
                if (errno != EBADF) {
                    int e = errno;
                    if (newfd >= 0)
                        close(newfd);
                    errno = e;
                    sh_error("%d: %m", fd);
                }
                i = SLOT_CLOSED;
            } else {
                close(fd);
            }
            sv->saved[fd] = i;
        } else {
            close(fd);
        }
        if (dup) {
            // A dupfd of -1 leaves fd closed.
            if (n->dup.dupfd >= 0)
                copy_fd(n->dup.dupfd, fd);
        } else {
            copy_fd(newfd, fd);
            close(newfd);
        }
    }
    if (sv && sv->saved[2] >= 0)
        trace_fd = sv->saved[2];
    intr_on();
}

// With drop set, the redirections stay in force and just the saved copies are closed.
void pop_redirs(int drop)
{
    if (--null_redirs >= 0)
        return;
    redir_frame *rp = redir_list;
    if (!rp) {
        null_redirs = 0;
        return;
    }
    intr_off();
    for (int i = 0; i < 10; i++) {
        int s = rp->saved[i];
        if (s == SLOT_CLOSED) {
            if (!drop)
                close(i);
        } else if (s >= 0) {
            if (!drop) {
                close(i);
                copy_fd(s, i);
            }
            close(s);
        }
    }
    redir_list = rp->link;
    null_redirs = rp->null_count;
    free(rp);
    if (trace_fd != 2 && !redir_list)
        trace_fd = 2;
    intr_on();
}

void clear_redirs(int drop)
{
    for (;;) {
        // Each pop restores its frame's own count, which could make the next pop return early, so
        // it is zeroed every round.
        null_redirs = 0;
        if (!redir_list)
            break;
        pop_redirs(drop);
    }
}

// Has to run before apply_redirs, which uses expfname and dupfd. The source words stay in the
// nodes, so a later call expands them afresh.
void expand_redir_targets(node *list)
{
    for (node *n = list; n; n = n->file.next) {
        field_list fn{nullptr, nullptr};
        fn.last = &fn.first;
        switch (n->type) {
        case NODE_REDIR_IN:
        case NODE_REDIR_INOUT:
        case NODE_REDIR_OUT:
        case NODE_REDIR_CLOBBER:
        case NODE_REDIR_APPEND:
            expand_word(n->file.fname, &fn, EXPF_TILDE | EXPF_REDIR);
            n->file.expfname = fn.first->text;
            break;
        case NODE_DUP_OUT:
        case NODE_DUP_IN:
            if (n->dup.vname) {
                expand_word(n->dup.vname, &fn, EXPF_SPLIT_GLOB | EXPF_TILDE);
                if (!fn.first)
                    sh_error("redir error");
                const char *t = fn.first->text;
                // Exactly one digit is accepted: "2" gives 2, while "12" ends in the syntax error.
                // "-" is stored as -1.
                if (t[0] >= '0' && t[0] <= '9' && t[1] == '\0')
                    n->dup.dupfd = t[0] - '0';
                else if (t[0] == '-' && t[1] == '\0')
                    n->dup.dupfd = -1;
                else
                    syntax_error("Bad fd number");
            }
            break;
        default:
            break;
        }
    }
}

}  // namespace ash
