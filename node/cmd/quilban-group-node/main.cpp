#include <string>
#include <vector>

#include "node/cmd/quilban-group-node/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto err = quilban::node::cmd::run(args)) {
        quilban::node::cmd::logLine("quilban-group-node: " + *err);
        return 1;
    }
    return 0;
}
