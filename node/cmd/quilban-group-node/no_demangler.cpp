// Linked into the static node only. The C++ runtime's message for an exception nobody caught
// ("terminate called after throwing an instance of ...") is the one user of its demangler in
// the node, and the demangler is some 50 KiB of the executable. Without it the message names
// the exception's type by its mangled name, which c++filt turns back into the readable one.
#include <cstddef>

extern "C" char* __cxa_demangle(const char*, char*, std::size_t*, int* status) {
    if (status) *status = -2;  // "not a valid name": the caller prints the name as it is
    return nullptr;
}
