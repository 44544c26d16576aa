#include <malloc.h>

#include <exception>
#include <string>
#include <vector>

#include "node/cmd/quilban-group-node/cli.h"
#include "node/internal/api/invite_page.h"
#include "node/internal/httpd/server.h"

namespace {

// Buffers are often allocated on one thread and freed on another: a row read on one of the
// store's threads and answered on a connection's, an event encoded once and let go by whichever
// socket's writer sends it last. With glibc's defaults (an arena per thread, up to eight per
// processor, and thresholds that grow after each large free) every large transfer left a
// little more of the heap behind in some arena. Four arenas keep the threads from queueing on
// one lock under many HTTP/2 streams (two did); buffers over 128 KiB come from and go back to
// the system directly, and free space at the top of a heap is given back once it passes 1 MiB.
// (At 128 KiB steady reads kept giving it back and taking it again: an madvise that flushes
// every processor's TLB, then page faults.) So an arena keeps about 1 MiB unused at most; large
// buffers are mapped on their own and never stay in a heap.
void boundHeap() {
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
    boundHeap();
    // The invite page's template is parsed before anything else runs: a broken one stops the
    // program here rather than at the first invite.
    try {
        quilban::node::api::initInvitePage();
    } catch (std::exception const& e) {
        quilban::node::httpd::logLine(std::string("quilban-group-node: ") + e.what());
        return 1;
    }
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto err = quilban::node::cmd::run(args)) {
        quilban::node::httpd::logLine("quilban-group-node: " + *err);
        return 1;
    }
    return 0;
}
