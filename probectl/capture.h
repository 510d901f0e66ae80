// Catches what the code under test writes to standard output and standard error.
#pragma once

#include <iostream>
#include <sstream>

namespace probectl_test {

class StreamCapture {
  public:
    StreamCapture()
        : savedOut_(std::cout.rdbuf(out_.rdbuf())), savedErr_(std::cerr.rdbuf(err_.rdbuf())) {}
    ~StreamCapture() {
        std::cout.rdbuf(savedOut_);
        std::cerr.rdbuf(savedErr_);
        std::cout.clear();
        std::cerr.clear();
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

  private:
    std::ostringstream out_, err_;
    std::streambuf* savedOut_;
    std::streambuf* savedErr_;
};

}  // namespace probectl_test
