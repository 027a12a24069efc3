// Captures what the code under test writes to standard output (file descriptor 1).
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <QString>
#include <cstdio>
#include <iostream>

class StdoutCapture {
 public:
  StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() { finish(); }

  // Restores standard output and returns everything written since construction.
  QString finish() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_ += QString::fromUtf8(buf, int(n));
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  QString text_;
};
