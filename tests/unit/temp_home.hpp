// A fresh HOME for one test, with HOME and the working folder put back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

struct TempHome {
  std::filesystem::path dir;
  std::optional<std::string> saved_home;
  std::filesystem::path saved_cwd = std::filesystem::current_path();

  explicit TempHome(const std::string& prefix)
      : dir(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {}

  void enter() {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
  }

  void leave() {
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::filesystem::current_path(saved_cwd);
    std::filesystem::remove_all(dir);
  }
};
