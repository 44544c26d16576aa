#pragma once
// How many processors this process may run on.
namespace quilban::common {

// The processors in the calling thread's CPU affinity mask (what taskset, a cpuset or systemd's
// CPUAffinity= leave it), or every online processor when the mask cannot be read. At least 1.
// Thread pools are sized from this: a pool with more busy threads than processors leaves some
// of them waiting for one, and whatever is bound to a waiting thread waits with it.
unsigned usable_processors();

}  // namespace quilban::common
