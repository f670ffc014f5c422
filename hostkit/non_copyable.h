// The base of every host-side class that owns something it gives back in its destructor (a
// module, a folder, a file, a block count): such an object is never copied or assigned, so that
// what it owns is given back exactly once.
#ifndef QELALTF_HOSTKIT_NON_COPYABLE_H
#define QELALTF_HOSTKIT_NON_COPYABLE_H

namespace hostkit {

class NonCopyable {
public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;

protected:
    NonCopyable() = default;
    ~NonCopyable() = default;
};

}  // namespace hostkit

#endif
