#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files.h"

namespace varn::platform {

namespace {
sem_t* Sem(void* p) { return static_cast<sem_t*>(p); }

// The companion file whose shared locks tell that a creator of the event still runs.
std::string LockFileName(const std::string& sys) { return "/dev/shm/varn-event-" + sys.substr(1) + ".owners"; }

// True when some live process holds the event's companion file.
bool CreatorAlive(const std::string& sys) {
    int fd = open(LockFileName(sys).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return alive;
}
}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, std::string* error) {
    std::string sys = SystemName(name);
    if (!CreatorAlive(sys)) sem_unlink(sys.c_str());  // left behind by a creator that was killed
    // Hold the companion file before the semaphore exists, so no opener takes it for a stale one.
    int lockFd = open(LockFileName(sys).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd >= 0 && flock(lockFd, LOCK_SH) != 0) {
        close(lockFd);
        lockFd = -1;
    }
    bool owner = true;
    sem_t* s = sem_open(sys.c_str(), O_CREAT | O_EXCL, 0666, 0);
    if (s == SEM_FAILED && errno == EEXIST) {
        owner = false;
        s = sem_open(sys.c_str(), 0);
    }
    if (s == SEM_FAILED) {
        if (error) *error = LastSystemErrorText();
        if (lockFd >= 0) close(lockFd);
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(s, std::move(sys), owner, lockFd));
}

std::unique_ptr<NamedEvent> NamedEvent::OpenExisting(std::string_view name, std::string* error) {
    std::string sys = SystemName(name);
    if (!CreatorAlive(sys)) {
        sem_unlink(sys.c_str());  // left behind by a creator that was killed
        errno = ENOENT;
        if (error) *error = LastSystemErrorText();
        return nullptr;
    }
    sem_t* s = sem_open(sys.c_str(), 0);
    if (s == SEM_FAILED) {
        if (error) *error = LastSystemErrorText();
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(s, std::move(sys), false, -1));
}

NamedEvent::~NamedEvent() {
    sem_close(Sem(sem_));
    if (owner_) sem_unlink(name_.c_str());
    if (lockFd_ >= 0) {
        // The last creator removes the companion file too.
        if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) unlink(LockFileName(name_).c_str());
        close(lockFd_);
    }
}

bool NamedEvent::Signal() {
    // Signalled means a count above zero; one is enough, however often it is set.
    int value = 0;
    if (sem_getvalue(Sem(sem_), &value) == 0 && value > 0) return true;
    return sem_post(Sem(sem_)) == 0;
}

bool NamedEvent::Wait(uint32_t timeout_ms) {
    int rc;
    if (timeout_ms == 0) {
        do rc = sem_trywait(Sem(sem_));
        while (rc != 0 && errno == EINTR);
    } else {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        do rc = sem_clockwait(Sem(sem_), CLOCK_MONOTONIC, &until);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) return false;
    sem_post(Sem(sem_));  // give the count back: the event stays set until Reset
    return true;
}

void NamedEvent::Reset() {
    while (sem_trywait(Sem(sem_)) == 0) {
    }
}

}  // namespace varn::platform
