// A process that records one file through MMI_VVB2.so until it is killed: what a site's service
// killed mid-call leaves behind. Arguments: the library, the file. Prints "recording" once started.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/dynamic_library.h"
#include "sdk/varn_media.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto lib = varn::platform::DynamicLibrary::Open(argv[1]);
    if (!lib) return 3;
    auto init = lib->Entry<VarnMediaInitializeFn>("Initialize");
    auto start = lib->Entry<VarnMediaFileFn>("StartRecordFile");
    int32_t err = 0;
    if (!init || !start || init(nullptr, &err) != 0 || start(1, argv[2], &err) != 0) return 4;
    std::printf("recording\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
