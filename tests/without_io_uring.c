/* Runs a program where io_uring is refused, as container runtimes' default
 * seccomp profiles refuse it: io_uring_setup, io_uring_enter and
 * io_uring_register fail with EPERM, everything else is allowed.
 *
 *   without_io_uring [--root DIR --user UID:GID] PROGRAM [ARGUMENT...]
 *
 * With --root and --user (as root), the program runs as a pod of the
 * "restricted" Pod Security Standard runs its container: in DIR as its
 * root, as that user and group with no supplementary groups, every
 * capability dropped from the bounding set, no new privileges, and the
 * filter above, which the runtime's default profile also applies.
 */
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

#define REFUSE(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)

/* Into `root`, as `user` ("UID:GID"), with no capability left to regain. */
static int becomeRestricted(const char* root, const char* user) {
    char* end = NULL;
    const unsigned long uid = strtoul(user, &end, 10);
    if (!end || *end != ':') return -1;
    const unsigned long gid = strtoul(end + 1, &end, 10);
    if (*end != '\0' || uid == 0) return -1;
    if (chroot(root) != 0 || chdir("/") != 0) return -1;
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return -1;
    if (setgroups(0, NULL) != 0 || setgid((gid_t)gid) != 0 || setuid((uid_t)uid) != 0) return -1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "--root") == 0 && strcmp(argv[3], "--user") == 0) {
        if (becomeRestricted(argv[2], argv[4]) != 0) {
            perror("restricted");
            return 1;
        }
        argv[4] = argv[0];
        argv += 4;
        argc -= 4;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--root DIR --user UID:GID] PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        REFUSE(__NR_io_uring_setup),
        REFUSE(__NR_io_uring_enter),
        REFUSE(__NR_io_uring_register),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        perror("seccomp");
        return 1;
    }
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
