// view: the whole installation on one screen, redrawn until stopped.
#include <chrono>
#include <memory>
#include <string>

#include "base/cli/flags.h"
#include "base/duration.h"
#include "base/quote.h"
#include "handlers.h"
#include "view/live.h"
#include "view/render.h"
#include "view/signals.h"

namespace meldrunctl {

Status cmdView(Process& p, Client& c, const Words& args) {
  base::cli::FlagSet fs("view", p.err);
  const base::Duration& interval =
      fs.Duration("interval", std::chrono::seconds(1), "refresh interval");
  const bool& once = fs.Bool("once", false, "render once and exit (for scripts)");
  const bool& no_color = fs.Bool("no-color", false, "disable ANSI colors");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  // A periodic timer needs a period; refused like any other bad flag value.
  if (interval <= base::Duration::zero()) {
    const std::string msg = fmt::format("invalid value {} for flag -interval: must be positive",
                                        base::Quote(base::FormatDuration(interval)));
    p.err << msg << "\n";
    fs.Usage();
    return base::Error(msg, base::ErrorKind::kInvalid);
  }

  // NO_COLOR (any non-empty value, the common convention) is -no-color.
  const bool color = !no_color && p.getenv("NO_COLOR").empty();

  if (once) {
    auto topology = c.Topology();
    if (!topology.ok()) return topology.error();
    p.out << view::Render(*topology, color);
    return base::Ok();
  }

  auto signals = view::SignalQueue::Install();
  if (!signals.ok()) return signals.error();
  // A fetch the user stops waiting for is abandoned on its own thread: it
  // works on a copy of the client that it co-owns.
  auto own = std::make_shared<Client>(c);
  const int out_fd = p.out_fd;
  return view::Live(p.out, [own] { return own->Topology(); },
                    {.interval = interval,
                     .color = color,
                     .stop_fd = signals->fd(),
                     .resize_fd = signals->resize_fd(),
                     .size = [out_fd] { return view::TerminalSize(out_fd); }});
}

}  // namespace meldrunctl
