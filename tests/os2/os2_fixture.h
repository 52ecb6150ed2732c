// Test support for the control program tests: a temporary workstation home with the
// workstation's variables cleared, and a child process with pipes to talk to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace os2test {

// A fresh folder; WKS_HOME points at "<folder>/home" (not yet made); WKS_CODEPAGE,
// WKS_LIBPATH and WKS_TRACE are unset; faults and journal are reset. Everything is put
// back, and the folder removed, at the end.
class Os2Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path folder_;
    std::filesystem::path home_;

private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::filesystem::path startFolder_;
};

void SetEnv(const char *name, const std::string &value);

// A UCS-2 literal as the conversion services take it.
inline const uint16_t *Units(const char16_t *text) { return reinterpret_cast<const uint16_t *>(text); }

// A program started with its standard input and output on pipes.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &arguments,
          const std::map<std::string, std::string> &extraEnvironment = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line of output, nullopt when none came within the time.
    std::optional<std::string> ReadLine(std::chrono::milliseconds within);
    void CloseInput();
    void Kill();
    // Waits for the end; the exit code, or -1 when a signal ended it.
    int Wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

// Copies a file, keeping it readable and executable by its owner only.
void CopyModule(const std::filesystem::path &from, const std::filesystem::path &to);

} // namespace os2test
