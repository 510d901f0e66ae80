// realmkeep whose file system, at the run's first call through it, writes to standard error
// what every local user may read of the process's arguments then (/proc/self/cmdline, each NUL
// shown as "|"). Run by realmkeep_test: no password may be there by the time the run touches
// any file.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "file_system.h"
#include "run_tool.h"
#include "zl_frame.h"

namespace {

class WatchingFileSystem : public realmkeep::FileSystem {
  public:
    int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
        look();
        return FileSystem::openAt(dirFd, name, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        look();
        return FileSystem::write(fd, data, size, offset);
    }
    int sync(int fd, bool dataOnly) override {
        look();
        return FileSystem::sync(fd, dataOnly);
    }
    int link(int fd, int dirFd, const char* name) override {
        look();
        return FileSystem::link(fd, dirFd, name);
    }
    int rename(int dirFd, const char* from, const char* to) override {
        look();
        return FileSystem::rename(dirFd, from, to);
    }
    int unlink(int dirFd, const char* name) override {
        look();
        return FileSystem::unlink(dirFd, name);
    }
    int allocate(int fd, off_t size) override {
        look();
        return FileSystem::allocate(fd, size);
    }
    int truncate(int fd, off_t size) override {
        look();
        return FileSystem::truncate(fd, size);
    }

  private:
    void look() {
        if (looked_) return;
        looked_ = true;
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string shown((std::istreambuf_iterator<char>(cmdline)),
                          std::istreambuf_iterator<char>());
        for (char& c : shown) {
            if (c == '\0') c = '|';
        }
        shown = "at the first file-system call: " + shown + "\n";
        if (::write(STDERR_FILENO, shown.data(), shown.size()) < 0) _exit(2);
    }
    bool looked_ = false;
};

}  // namespace

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    signal(SIGXFSZ, SIG_IGN);
    static WatchingFileSystem fs;
    return realmkeep::runTool(argc, argv, fs);
}
