// vxsim: runs the simulated instrument on a pseudo-terminal in the foreground until it is
// killed (SIGINT, SIGTERM or SIGHUP), then removes its link and exits.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vxSamples.h"
#include "vxsim.h"

namespace {

// Printed by --help. Every parsing error also ends with "(see --help)", so this text is the only
// description of the options.
const char kUsage[] =
    "usage: vxsim [options]\n"
    "  --link PATH             publish the pty's slave as a symlink at PATH\n"
    "  --image FILE            memory image to serve\n"
    "  --demo                  serve the demo image and its calibration table\n"
    "  --sample NAME           serve a sample image: demo, every-record, small\n"
    "  --ct FILE               calibration table reply bytes (\"CT\")\n"
    "  --di FILE               description reply bytes (\"DI\")\n"
    "  --di-variant NAME       built-in description: bad-month, feb30, bad-state, no-items\n"
    "  --speed BAUD            answer only at this line speed\n"
    "  --wrong-speed MODE      at other speeds: garbage (default) or silence\n"
    "  --pace                  keep the line rate both ways (replies and commands)\n"
    "  --turnaround MS         pause before every reply\n"
    "  --adapter-latency MS    with --pace: hand replies on as a USB adapter does, in packets\n"
    "                          of up to 62 bytes, a short one MS after its first byte\n"
    "  --jitter MS             with --pace: up to MS more between the chunks of a reply\n"
    "  --noise PERIOD:BURST[:MODEL]\n"
    "                          a noisy line: every PERIOD ms from the start a burst of BURST ms\n"
    "                          garbles the reply bytes that cross the line in it (with --pace\n"
    "                          by each byte's line time); the garbling follows --seed. MODEL:\n"
    "                            every    each such byte becomes another byte (the default)\n"
    "                            spot=MS  only the first byte in each MS ms of the burst does\n"
    "                            random   each such byte is replaced by a random byte\n"
    "                            keepsum  they change in pairs, +d and -d within a reply, so\n"
    "                                     its checksum holds (an odd one pairs with the next\n"
    "                                     byte of the reply)\n"
    "  --noise-commands        the bursts garble what the program sends as well\n"
    "  --record-format N       version text of a generation-13 instrument with format N\n"
    "  --version-profile NAME  g11, g12, g13 (default) or unsupported\n"
    "  --version TEXT          version text as given\n"
    "  --identity TEXT         identification reply in normal mode\n"
    "  --mem-size N            memory size reply (default 65536)\n"
    "  --no-mem-size           leave \"MS\" unanswered\n"
    "  --boot                  start in the boot loader\n"
    "  --restart-quiet MS      input ignored after \"RB\"/\"RN\" (default 400)\n"
    "  --reenumerate MS        on a restart remove the pty for MS and make a new one\n"
    "  --erase-delay MS        time \"ME\" and \"PE\" take (default 200)\n"
    "  --measure MS            time a measurement (\"RP\") takes (default 2000)\n"
    "  --busy MS               start measuring for MS\n"
    "  --transcript FILE       write every command with time stamps to FILE\n"
    "  --fault FAULT           inject a failure, CMD:KIND[:key=value,...]; repeatable\n"
    "                          kinds: silence reply checksum cut gap late extra nosum\n"
    "                          ct-cut busy endless hangup copy stray sumpause trickle swap\n"
    "                          keepsum;\n"
    "                          keys: skip count address after ms value p at text\n"
    "                          (text= takes the rest)\n"
    "  --seed N                seed for garbage and random faults\n";

// Reads the whole file in 64 KiB steps and throws if it cannot be opened, grows past `cap` bytes,
// or fails to read. The size check runs after each step, so at most cap plus one step of memory is
// held before refusing. The loop ends when a read reaches end of file. That sets failbit but not
// badbit, so only a real read error reaches the second throw.
vxsim::Bytes readFile(const std::string& path, std::size_t cap) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  vxsim::Bytes out;
  char buf[65536];
  while (f) {
    f.read(buf, sizeof buf);
    out.insert(out.end(), buf, buf + f.gcount());
    if (out.size() > cap) throw std::runtime_error(path + " is larger than " + std::to_string(cap) + " bytes");
  }
  if (f.bad()) throw std::runtime_error("cannot read " + path);
  return out;
}

// Takes a plain decimal from 0 to 1000000000, so the result always fits an int. It rejects empty
// text, trailing characters ("12ms" leaves `end` on 'm'), values strtol reports as out of range
// through errno, and negatives ("-5").
int number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || v < 0 || v > 1000000000L)
    throw std::invalid_argument(option + ": not a number: '" + text + "'");
  return static_cast<int>(v);
}

}  // namespace

// Exits with 2 on a usage error, 1 when the simulator cannot start, and 0 after a stop signal.
int main(int argc, char** argv) {
  vxsim::Options opt;
  std::vector<vxsim::Fault> faults;
  int busyMs = 0;
  bool demo = false;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Consumes the next argument by advancing `i`, so the loop does not read a value as an
      // option. An option given last throws instead.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--link") opt.linkPath = value();
      else if (a == "--image") opt.image = readFile(value(), 64u << 20);
      else if (a == "--demo") demo = true;
      else if (a == "--sample") {
        const std::string name = value();
        // This sets only the image. Unlike --demo, it leaves the calibration table as --ct set it,
        // or empty.
        if (name == "demo") opt.image = vxsamples::demoImage().image;
        else if (name == "every-record") opt.image = vxsamples::everyRecordImage().image;
        else if (name == "small") opt.image = vxsim::demoImage(4);
        else throw std::invalid_argument("--sample: demo, every-record or small");
      }
      else if (a == "--ct") opt.calibrationTable = readFile(value(), 1u << 20);
      else if (a == "--di") opt.description = readFile(value(), 1u << 20);
      else if (a == "--di-variant") {
        opt.descriptionVariant = value();
        vxsim::builtinDescription(opt.descriptionVariant, std::tm{});  // checks the name
      } else if (a == "--speed") opt.onlySpeed = number(a, value());
      else if (a == "--wrong-speed") {
        const std::string m = value();
        if (m == "garbage") opt.wrongSpeed = vxsim::WrongSpeed::Garbage;
        else if (m == "silence") opt.wrongSpeed = vxsim::WrongSpeed::Silence;
        else throw std::invalid_argument("--wrong-speed: garbage or silence");
      } else if (a == "--pace") opt.pace = true;
      else if (a == "--turnaround") opt.turnaroundMs = number(a, value());
      else if (a == "--adapter-latency") opt.adapterLatencyMs = number(a, value());
      else if (a == "--jitter") opt.jitterMs = number(a, value());
      else if (a == "--noise") vxsim::parseNoise(value(), opt);
      else if (a == "--noise-commands") opt.noiseCommands = true;
      else if (a == "--record-format") opt.version = vxsim::versionForRecordFormat(number(a, value()));
      else if (a == "--version-profile") opt.version = vxsim::versionForProfile(value());
      else if (a == "--version") opt.version = value();
      else if (a == "--identity") opt.identity = value();
      else if (a == "--mem-size") opt.memSize = number(a, value());
      else if (a == "--no-mem-size") opt.answerMemSize = false;
      else if (a == "--boot") opt.startInBoot = true;
      else if (a == "--restart-quiet") opt.restartQuietMs = number(a, value());
      else if (a == "--reenumerate") opt.reenumerateMs = number(a, value());
      else if (a == "--erase-delay") opt.eraseDelayMs = number(a, value());
      else if (a == "--measure") opt.measureMs = number(a, value());
      else if (a == "--busy") busyMs = number(a, value());
      else if (a == "--transcript") opt.transcriptPath = value();
      else if (a == "--fault") faults.push_back(vxsim::parseFault(value()));
      else if (a == "--seed") opt.seed = static_cast<std::uint32_t>(number(a, value()));
      else throw std::invalid_argument("unknown option " + a);
    }
    // This check runs after the loop, so --noise and --noise-commands may come in either order.
    // parseNoise is what sets noisePeriodMs.
    if (opt.noiseCommands && opt.noisePeriodMs == 0)
      throw std::invalid_argument("--noise-commands needs --noise");
    // --demo is applied after every option is read, so it replaces any --image or --sample
    // whatever their order. The table is filled only when --ct left it empty: with "--ct t.bin
    // --demo", t.bin is kept.
    if (demo) {
      // a field day's download and the calibration table its N records refer to
      opt.image = vxsamples::demoImage().image;
      if (opt.calibrationTable.empty()) opt.calibrationTable = vxsamples::calibrationTableReply();
    }
  } catch (const std::exception& e) {
    // Every parsing failure, including those thrown by the vxsim parsers, ends here with status 2
    // before any pty exists.
    std::fprintf(stderr, "vxsim: %s (see --help)\n", e.what());
    return 2;
  }

  // The serving thread inherits this mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  // Without this block, SIGINT would end the process by its default action. stop() would not run,
  // and the published link would stay behind.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Faults are injected before start so the very first command can meet them. start keeps injected
  // faults.
  vxsim::Simulator sim;
  for (const auto& f : faults) sim.injectFault(f);
  std::string slave;
  try {
    // start returns the slave's path and launches the serving thread. Its errors, such as an
    // existing non-symlink at the link path, give exit status 1.
    slave = sim.start(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // This must follow start, because start resets the busy period to none.
  if (busyMs > 0) sim.setBusy(busyMs);
  // " as PATH" is printed only when --link was given. Otherwise both added strings are empty.
  std::printf("vxsim: serving %s on %s%s%s\n", sim.version().c_str(), slave.c_str(),
              opt.linkPath.empty() ? "" : " as ", opt.linkPath.c_str());
  // When stdout is a pipe it is fully buffered. Without the flush, a parent waiting for this line
  // would see nothing while the process sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until one of the three blocked signals is pending. `sig` receives which one.
  sigwait(&stopSignals, &sig);
  // Joins the serving thread and closes the pty. Through closePty this also removes the link if it
  // still points at our slave.
  sim.stop();
  // The count is the transcript entries that carry a command. The transcript drops its older half
  // once it reaches 200000 entries, so after a very long run this can be lower than the commands
  // actually served.
  std::printf("vxsim: stopped (%s), %zu commands\n", strsignal(sig), sim.commands().size());
  return 0;
}
