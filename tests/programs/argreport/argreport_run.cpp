/*
 * Starts argreport on the test display with a probe module loaded into GTK, waits for the probe's
 * report file, inspects and answers the dialog, and collects the outcome in an ArgreportRun. The
 * program runs on a second thread, since run_process blocks until it ends, while the calling
 * thread polls for the report. The report supplies the window id and button positions that the
 * later X queries and clicks depend on, so they happen only after it has been parsed. The process
 * result is complete once that thread has been joined.
 */
#include "argreport_run.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The monotonic clock keeps the measured time and the deadline right when the system's wall clock
// is set during a run.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Returns false when the file cannot be opened, which the polling loop takes to mean that the
// dialog has not been reported yet.
bool read_file(const std::string &path, std::string *contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *contents = all.str();
  return true;
}

// Takes two digits at a time, so "4f4b" becomes "OK"; a single digit left at the end is dropped.
// Titles and texts come in hex because the parser splits at spaces and line ends, which they may
// contain.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Each line is a key followed by its values, and a line with an unknown key is skipped. Buttons
// are kept in the order reported, which decides the one a click goes to.
void parse_report(const std::string &contents, ArgreportRun *run) {
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "title") {
      words >> value;
      run->title = unhex(value);
    } else if (key == "widget") {
      words >> run->widget;
    } else if (key == "text") {
      words >> value;
      run->text = unhex(value);
    } else if (key == "button") {
      ReportedButton b;
      words >> b.stock_id >> b.x >> b.y >> b.width >> b.height;
      run->buttons.push_back(b);
    } else if (key == "focus") {
      words >> run->focus;
    } else if (key == "xid") {
      words >> run->xid;
    }
  }
}

}  // namespace

void run_argreport(ArgreportRun *run) {
  std::string display = test_display();
  std::string report = std::string(GUI_ARTIFACT_DIR) + "/argreport-probe-" + std::to_string(getpid()) + ".txt";
  // The name holds only this process's id, so each run in the process reuses it. An old report
  // left here would be taken for the new dialog at once.
  unlink(report.c_str());
  std::vector<std::string> command = {"env", "DISPLAY=" + display, "GTK_MODULES=" DIALOG_PROBE_MODULE,
                                      "KRT_PROBE_REPORT=" + report, "KRT_PROBE_SCREENSHOT=" + run->screenshot};
  // The wrapper follows the assignments, so env sets the variables and then starts the wrapper
  // with the program as its arguments.
  command.insert(command.end(), run->wrapper.begin(), run->wrapper.end());
  for (const std::string &word : program_command(ARGREPORT, run->args)) command.push_back(word);

  // The pointer waits in a corner when another client destroys the window
  // (see answer_dialog_during).
  if (run->answer == Answer::kDestroyFromOutside) park_pointer();
  std::atomic<bool> ended{false};
  const double start = now_seconds();
  const double deadline = start + scaled_timeout(run->timeout);
  std::thread child([&] {
    // The extra 60 seconds let the polling below reach its deadline before the process runs out of
    // time.
    run->process = run_process(command, "", scaled_timeout(run->timeout) + 60);
    // Set last, so that polling stops early when the program ends without a report.
    ended = true;
  });

  std::string contents;
  while (!ended && now_seconds() < deadline) {
    if (read_file(report, &contents)) {
      run->drawn = true;
      break;
    }
    // Polling every 10 ms means the measured time can be late by about that much.
    usleep(10000);
  }
  run->seconds_to_drawn = now_seconds() - start;
  if (run->drawn) {
    parse_report(contents, run);
    for (unsigned long id : find_windows("^Plinket$"))
      if (id == run->xid) run->found_by_name = true;
    run->server_title = window_property(run->xid, "_NET_WM_NAME");
    run->motif_hints = window_property(run->xid, "_MOTIF_WM_HINTS");
    window_geometry(run->xid, &run->geometry);
    switch (run->answer) {
      case Answer::kClick:
        if (!run->buttons.empty()) {
          const ReportedButton &b = run->buttons.front();
          // Aims at the middle of the button: x 100 and width 80 give 140.
          click_at(b.x + b.width / 2, b.y + b.height / 2);
        }
        break;
      case Answer::kDestroyFromOutside:
        destroy_window_from_outside(run->xid);
        break;
      case Answer::kCloseRequest:
        request_window_close(run->xid);
        break;
    }
  }
  // Joining first makes run->process complete and means the window check below looks at what is
  // left after the program has ended.
  child.join();
  run->window_left = run->xid != 0 && window_exists(run->xid);
  unlink(report.c_str());
}
