#include "host/diag/diagtools.h"

#include <chrono>
#include <system_error>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/sync.h"
#include "host/video/ffargs.h"

namespace quor::diag {

using namespace std::chrono_literals;

namespace {

// A grab may take this long (the capture source needs a moment to start).
constexpr auto kGrabLimit = 30s;
// The rate the grab's capture is asked for: one frame is all it keeps.
constexpr int64_t kGrabFps = 5;

}  // namespace

Result<TempDir> TempDir::make(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  const auto seed = SteadyClock::now().time_since_epoch().count();
  for (int i = 0; i < 100; i++) {
    auto p = base / gofmt("%s%d-%d", prefix, seed % 1000000007, i);
    if (std::filesystem::create_directory(p, ec)) return TempDir(p);
    if (ec) return fail(gofmt("%s: %s", p.string(), ec.message()));
  }
  return fail(gofmt("no free name for a %s folder under %s", prefix, base.string()));
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string lastLine(std::string_view out) {
  std::string_view rest = trimSpace(out);
  size_t nl = rest.rfind('\n');
  return std::string(nl == std::string_view::npos ? rest : trimSpace(rest.substr(nl + 1)));
}

std::string orErr(const video::FFRun& r) {
  if (!r.err) return "";
  std::string last = lastLine(r.out);
  return last.empty() ? r.err->text() : last;
}

Result<void> grabFrame(const Config& cfg, const video::ProbeEnv& env, const std::filesystem::path& file) {
  video::Level grab{0, kGrabFps, 0};
  video::CaptureInput in = video::captureInput(cfg, grab, env.cmdline);
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), in.args.begin(), in.args.end());
  // Desktop Duplication frames live on the GPU: they come down as BGRA first.
  if (in.gpuFrames) {
    std::string chain = in.chainHead.empty() ? "" : in.chainHead + ",";
    args.insert(args.end(), {"-vf", chain + "hwdownload,format=bgra"});
  }
  args.insert(args.end(), {"-frames:v", "1", file.string()});
  video::FFRun r = video::runFF(cfg.FFmpeg, args, kGrabLimit);
  if (r.err) return fail(orErr(r));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return fail(gofmt("%s was not written", file.filename().string()));
  return {};
}

}  // namespace quor::diag
