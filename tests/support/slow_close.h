#pragma once
// A slow disk for the program slow_close_preload.cpp is loaded into
// (LD_PRELOAD): closing a non-empty regular file inside
// kSlowCloseDirEnvVar's directory first waits kSlowCloseMsEnvVar
// milliseconds. For a written file that is where its last bytes reach the
// disk; for a read one it stretches the time its reader spends on it. The
// first such close creates kSlowCloseMarkEnvVar's file, so a test can tell
// that the delay took effect.
//
// With kSlowCloseUntilEnvVar set, such a close instead first creates the
// mark's file, then waits until the file kSlowCloseUntilEnvVar names
// exists: a test does what it will while the program is held there.
//
// With kSlowRenameMsEnvVar set, a rename that has succeeded creates
// kSlowRenameMarkEnvVar's file and then waits that many milliseconds
// before it returns: the time just after a program has put a file in place.
//
// With kFifoBeforeRenameEnvVar set to a name, the first rename whose target
// has that last name first puts a FIFO in place of whatever is at the
// target: another program acting at the last instant before the rename.
// (rename, renameat and renameat2 alike.)
namespace testsupport {

inline constexpr const char* kSlowCloseDirEnvVar = "VR_SLOW_CLOSE_DIR";
inline constexpr const char* kSlowCloseMsEnvVar = "VR_SLOW_CLOSE_MS";
inline constexpr const char* kSlowCloseMarkEnvVar = "VR_SLOW_CLOSE_MARK";
inline constexpr const char* kSlowCloseUntilEnvVar = "VR_SLOW_CLOSE_UNTIL";
inline constexpr const char* kSlowRenameMsEnvVar = "VR_SLOW_RENAME_MS";
inline constexpr const char* kSlowRenameMarkEnvVar = "VR_SLOW_RENAME_MARK";
inline constexpr const char* kFifoBeforeRenameEnvVar = "VR_FIFO_BEFORE_RENAME";

// Why a test cannot load the library into a program built like itself, or
// nothing when it can.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr const char* kPreloadSkipReason = "a preload library cannot come before the sanitizers' runtime";
#else
inline constexpr const char* kPreloadSkipReason = nullptr;
#endif

}  // namespace testsupport
