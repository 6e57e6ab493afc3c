// porthost.exe run by the end-to-end tests, and the box simulator answering what reaches it while
// porthost runs.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoxSimulator.h"

#include <gtest/gtest.h>

// As porthost prints bytes: "46 41 3B".
std::string Printed(const std::string& bytes);

// One porthost.exe process; its output goes to a file of its own, read back whenever asked.
class PortHostRun {
 public:
  // com: "COM3"; bytes: what each open writes; options: further arguments as porthost takes them.
  PortHostRun(const std::string& com, const std::string& bytes, const std::vector<std::string>& options);
  ~PortHostRun();  // ends the process if it still runs
  PortHostRun(const PortHostRun&) = delete;
  PortHostRun& operator=(const PortHostRun&) = delete;

  bool Started() const { return process_ != nullptr; }
  // The exit code once the process ended, else -1.
  long ExitCode();
  bool Running() { return Started() && ExitCode() == -1; }
  // Everything it printed so far, with the console's line ends made plain.
  std::string Output();

 private:
  HANDLE process_ = nullptr;
  std::string file_;
};

// The box answering the datagrams that reach it: each goes to the answer function, whose result
// (if not empty) the box sends back. Keeps every datagram it got, in order.
class AnsweringBox {
 public:
  using Answer = std::function<std::string(const std::string& datagram)>;
  AnsweringBox(BoxSimulator& box, Answer answer) : box_(box), answer_(std::move(answer)) {}

  // Answers what arrives for about waitMs.
  void Serve(int waitMs);
  // Answers until every run has ended or limitMs passed; false on the time limit (the runs still
  // running are then ended).
  bool ServeUntilEnded(const std::vector<PortHostRun*>& runs, int limitMs);
  // Answers until some run printed the text or limitMs passed.
  bool ServeUntilPrinted(PortHostRun& run, const std::string& text, int limitMs);
  // Answers until every datagram already on its way from the given gateway ports to the box has
  // been received: a marker sent to each port now is relayed behind them (the gateway reads each
  // socket in order, and the box reports in order). The markers are neither kept nor answered.
  // A run that has ended may have sent its last datagram a moment before; the gateway and the
  // box each pass it on later.
  ::testing::AssertionResult ServeUntilRelayed(const std::vector<uint16_t>& gatewayPorts);
  const std::vector<std::string>& Received() const { return received_; }

 private:
  BoxSimulator& box_;
  Answer answer_;
  std::vector<std::string> received_;
  std::vector<std::string> markersSeen_;
  int markers_ = 0;
};
