// System V IPC namespaces of a test's own. Qt 6.4's shared memory and system
// semaphores take their keys from ftok, which keeps only 16 bits of a key
// file's inode: test runs sharing a machine (and segments left by killed
// runs) can meet on one key whatever names they choose. Inside a namespace of
// its own a test sees no key but its own.
//
//   sonara::testing::IpcSpace space;                  // held by a sleeping process
//   opts.argv = space.wrap({program});                // the program runs inside it
//
//   if (::fork() == 0) {                              // or the test's own child:
//     if (!sonara::testing::enter_own_ipc_namespace()) ::_exit(99);
//     ...
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sonara {
class ChildProcess;
}

namespace sonara::testing {

class IpcSpace {
 public:
  // Throws std::runtime_error when no namespace can be made here.
  IpcSpace();
  ~IpcSpace();
  IpcSpace(const IpcSpace&) = delete;
  IpcSpace& operator=(const IpcSpace&) = delete;

  // The command line that runs `argv` inside the namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

 private:
  std::unique_ptr<ChildProcess> holder_;
};

// Moves the calling process into a new IPC namespace of its own (with a user
// namespace when it lacks the privilege). Only for a process with one thread
// (a forked child). False when the system refuses.
bool enter_own_ipc_namespace();

}  // namespace sonara::testing
