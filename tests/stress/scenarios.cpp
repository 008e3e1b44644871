/*
 * Runs six load and fault scenarios against a launcher process and judges each by counts,
 * latencies, descriptors and resident size. A scenario builds a Work directory, starts a Launcher
 * on it, applies its load, then records figures and requirements in the Outcome it returns. Three
 * of them hand the load to the event-loop functions, while the others drive Client objects
 * directly, two of those from several threads that share atomic counters and a stop flag.
 * Baselines have to be taken before the load they are compared with, and worker threads joined
 * before the final counts are read.
 */
#include "scenarios.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "harness.hpp"
#include "load_async.hpp"

namespace vesnaro::stress {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sequential keep-alive GETs of / for the given time or count; latency of each.
Latencies measureLatency(const Launcher& launcher, Seconds duration, std::size_t maxCount) {
  // All samples come from one connection, and the first failed send, missing response or status
  // other than 200 ends the run. The number of samples therefore also tells callers whether
  // service held up; an empty result means that not even the first request succeeded.
  Latencies l;
  auto client = Client::open(launcher.port());
  std::string request = getRequest(launcher.host(), "/");
  auto until = Clock::now() + duration;
  while (client && Clock::now() < until && l.micros.size() < maxCount) {
    auto t0 = Clock::now();
    if (!client->send(request)) break;
    auto r = client->receive();
    if (!r || r->status != 200) break;
    l.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return l;
}

// Lets descriptors and memory settle after load, then reads both.
std::pair<int, long> quiescentSample(Launcher& launcher, int fdTarget) {
  // Descriptors are settled first, then a further 300 ms pass before the resident size is read, so
  // both figures describe the launcher after its load has gone.
  int fds = settleDescriptors(launcher, fdTarget, Seconds(10));
  std::this_thread::sleep_for(milliseconds(300));
  return {fds, launcher.residentKiB()};
}

}  // namespace

Outcome keepAliveConnections(const Settings& settings) {
  Outcome out;
  int n = settings.isShort ? 500 : 10000;
  // The request leaves room for descriptors other than the n connections, while the check accepts
  // less. The short run asks for 1524 and goes on without complaint from 564 upwards.
  long limit = raiseDescriptorLimit(n + 1024);
  out.require(limit >= n + 64, fmt::format("descriptor limit {} too low for {}", limit, n));
  Work work;
  Launcher launcher(settings.launcher, work.root, int(n + 1024));
  std::string request = getRequest(launcher.host(), "/assets/small.json");
  auto t0 = Clock::now();
  CrowdResult r = runKeepAliveCrowd(launcher.port(), request, 15, n,
                                    [&launcher] { return launcher.openDescriptors(); });
  double elapsed = Seconds(Clock::now() - t0).count();
  out.note(fmt::format("connections: {}; served twice on the same connection: {}; failed: {}", n,
                       r.served, r.failed));
  out.note(fmt::format("open at once: {} (launcher descriptors then: {}); wall time {:.1f} s",
                       r.peakOpen, r.serverFds, elapsed));
  out.require(r.served == n, "every connection served");
  // The client count alone is not enough, because the kernel completes connections that the
  // launcher has not accepted yet. An accepted connection costs the launcher a descriptor, so
  // serverFds of at least n shows that they were really taken up.
  out.require(r.peakOpen == n && r.serverFds >= n, "all connections open at the same time");
  out.require(launcher.alive(), "launcher still running");
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

Outcome slowClients(const Settings& settings) {
  Outcome out;
  int n = settings.isShort ? 50 : 1000;
  raiseDescriptorLimit(n + 1024);
  Work work;
  Launcher launcher(settings.launcher, work.root, n + 1024);
  // The unloaded figures must come first, since they are the yardstick for the loaded p99 below.
  Latencies unloaded = measureLatency(launcher, Seconds(3), 5000);
  SlowResult slow;
  // The slow clients block their caller until they are done, so they get a thread of their own. It
  // writes slow without a lock, which is why slow is read only after the join.
  std::thread dribblers([&] {
    slow = runSlowClients(launcher.port(), launcher.host(), n, milliseconds(500),
                          milliseconds(9500), milliseconds(15000));
  });
  std::this_thread::sleep_for(seconds(1));  // let the slow clients connect before measuring
  // One second of waiting plus at most about six of measuring ends near the seventh second, before
  // the 9.5 s mark at which cuts start to count as timely. The slow connections are thus meant to
  // be open throughout the measurement.
  Latencies loaded = measureLatency(launcher, Seconds(6), 20000);
  dribblers.join();
  double p99u = unloaded.percentile(99), p99l = loaded.percentile(99);
  out.note(
      fmt::format("slow clients: {}; cut by the server: {} (between {:.2f} s and {:.2f} s); "
                  "cut before 9.5 s: {}; never cut: {}; connect failures: {}",
                  n, slow.cut, slow.firstCutSeconds, slow.lastCutSeconds, slow.cutEarly,
                  slow.notCut, slow.connectFailed));
  out.note(
      fmt::format("p50/p99 latency unloaded: {:.0f}/{:.0f} us over {} requests; "
                  "with slow clients: {:.0f}/{:.0f} us over {} requests; p99 ratio {:.2f}",
                  unloaded.percentile(50), p99u, unloaded.micros.size(), loaded.percentile(50),
                  p99l, loaded.micros.size(), p99l / p99u));
  // Requiring cut to equal n also rules out clients that never connected or were still open at the
  // end.
  out.require(slow.cut == n && slow.cutEarly == 0, "every slow client cut at the header limit");
  out.require(loaded.micros.size() >= 1000, "ordinary requests kept being served");
  // Only the full run, which has the machine to itself, judges latency: the short one shares
  // it with the rest of the suite, whose load moves any percentile.
  if (!settings.isShort) {
    out.require(p99l <= 2 * p99u, "p99 with slow clients at most twice the unloaded p99");
  }
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

Outcome descriptorExhaustion(const Settings& settings) {
  Outcome out;
  const int limit = 64;
  int clients = settings.isShort ? 150 : 400;
  Work work;
  // With 64 descriptors for at least 150 clients, the launcher must run out while connections are
  // still waiting to be accepted.
  Launcher launcher(settings.launcher, work.root, limit);
  // Keeping the Client objects here keeps their connections open, so the shortage lasts until the
  // vector is cleared.
  std::vector<Client> held;
  for (int i = 0; i < clients; ++i) {
    if (auto c = Client::open(launcher.port(), milliseconds(2000))) held.push_back(std::move(*c));
  }
  auto until = Clock::now() + seconds(10);
  // Counts the non-empty stderr lines that contain "ccept", which matches the word with either a
  // capital or a small first letter. The text comes back with the count so that both describe the
  // same moment.
  auto retryLines = [&launcher] {
    std::string text = launcher.stderrText();
    int lines = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      if (text.compare(at, text.find('\n', at) - at, "") != 0 &&
          text.substr(at, text.find('\n', at) - at).find("ccept") != std::string::npos) {
        ++lines;
      }
      // Without this exit a last line lacking its newline would loop forever: find gives npos, and
      // npos + 1 wraps round to 0, the start of the text.
      if (text.find('\n', at) == std::string::npos) break;
    }
    return std::pair(lines, text);
  };
  while (retryLines().first == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // On that schedule the first eight waits, 5 ms up to 640 ms, add up to 1.275 s, so two seconds
  // leave time for several retries to be logged.
  std::this_thread::sleep_for(seconds(2));  // the retries back off: 5 ms doubling up to 1 s
  auto [lines, text] = retryLines();
  // Read before the clients are released, so that it speaks for the launcher during the shortage
  // and not after it.
  bool aliveWhileExhausted = launcher.alive();
  // Dropping the clients closes their connections and is what ends the shortage; the recovery
  // clock starts right after it.
  held.clear();
  auto t0 = Clock::now();
  std::optional<Response> back;
  while (!back && Clock::now() - t0 < seconds(15)) {
    if (auto c = Client::open(launcher.port(), milliseconds(1000))) {
      if (c->send(getRequest(launcher.host(), "/")) && (back = c->receive()) && back->status == 200)
        break;
    }
    // A response other than 200 must be forgotten, or the loop condition would take it for
    // recovery and stop.
    back.reset();
    std::this_thread::sleep_for(milliseconds(10));
  }
  double recovery = Seconds(Clock::now() - t0).count();
  // One good answer could be luck, so up to 200 more follow on a single connection. The check
  // below wants exactly 200, which a single failure or running past two seconds prevents.
  Latencies after = measureLatency(launcher, Seconds(2), 200);
  std::string first = text.substr(0, text.find('\n'));
  out.note(fmt::format("descriptor limit {}; clients held {}; accept retry lines: {}", limit,
                       clients, lines));
  out.note("first line: " + first);
  out.note(fmt::format("first 200 after the clients left: {:.2f} s; then {} of 200 requests ok",
                       recovery, after.micros.size()));
  out.require(lines > 0, "accept retry lines written");
  out.require(aliveWhileExhausted && launcher.alive(), "no crash");
  out.require(back.has_value() && after.micros.size() == 200, "service back to normal");
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

Outcome abortedDownloads(const Settings& settings) {
  Outcome out;
  int n = settings.isShort ? 300 : 10000;
  Work work;
  Launcher launcher(settings.launcher, work.root);
  // Taken before any download, this count is the target the descriptors should fall back to after
  // the warm-up.
  int idleFds = launcher.openDescriptors();
  runAbortedDownloads(launcher.port(), launcher.host(), "/assets/big.bin", Work::kBigSize, 200, 64,
                      1);  // warm-up: threads, buffers and allocator arenas exist
  // The baseline is read after the warm-up, so that memory the launcher gets once and keeps is not
  // mistaken for growth in the measured run.
  auto [baseFds, baseRss] = quiescentSample(launcher, idleFds);
  auto t0 = Clock::now();
  // Same path and concurrency as the warm-up but another seed, so the random choices differ
  // between the two while each stays repeatable.
  AbortResult r = runAbortedDownloads(launcher.port(), launcher.host(), "/assets/big.bin",
                                      Work::kBigSize, n, 64, 2);
  double elapsed = Seconds(Clock::now() - t0).count();
  auto [afterFds, afterRss] = quiescentSample(launcher, baseFds);
  out.note(
      fmt::format("downloads: {} ({} cut by the client, {} read to the end, {} failed); "
                  "{:.0f} MiB read in {:.1f} s",
                  r.issued, r.aborted, r.complete, r.failed, double(r.bytes) / (1 << 20), elapsed));
  out.note(
      fmt::format("descriptors: baseline {} -> after {}; resident: baseline {} KiB -> "
                  "after {} KiB ({:+} KiB)",
                  baseFds, afterFds, baseRss, afterRss, afterRss - baseRss));
  out.require(r.failed == 0 && r.issued == n, "every download answered 200 or 206");
  out.require(afterFds == baseFds, "descriptor count back at its baseline");
  // Both readings are in KiB, so 1024 is the 1 MiB of the message. A shrinking resident size gives
  // a negative difference and passes.
  out.requireResident(afterRss - baseRss < 1024, "resident size back within 1 MiB of its baseline");
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

namespace {

// Shared by the swapping thread and all requesting threads, hence atomic. A leak is counted on top
// of the ok, notFound or unexpected verdict for the same response, not instead of it.
struct RaceCounts {
  std::atomic<long> requests{0}, ok{0}, notFound{0}, unexpected{0}, leaks{0}, swaps{0};
};

// Replaces a link atomically (rename over it), so a request sees one target or the other.
void swapLinks(const Work& work, const std::atomic<bool>& stop, RaceCounts& counts) {
  // A relative link target is resolved from the directory holding the link, here assets under the
  // root. So "../../secret.txt" climbs out of the root, and the third entry tries an absolute path
  // to a file outside.
  const std::string fileTargets[] = {"allowed.txt", "../../secret.txt", work.base + "/secret.txt"};
  const std::string dirTargets[] = {"../static", "../../outside", work.base + "/outside"};
  std::string tmp = work.root + "/assets/.swap-tmp";
  for (std::size_t i = 0; !stop; ++i) {
    const std::string& file = fileTargets[i % 3];
    // Dividing by 3 moves the directory target on only after all three file targets have had a
    // turn, so nine passes cover every pairing. For example, i = 5 picks file 2 and directory 1.
    const std::string& dir = dirTargets[(i / 3) % 3];
    // The rename also frees the temporary name, which the next symlink call needs because it fails
    // on an existing path.
    if (::symlink(file.c_str(), tmp.c_str()) == 0) {
      ::rename(tmp.c_str(), (work.root + "/assets/swap").c_str());
    }
    if (::symlink(dir.c_str(), tmp.c_str()) == 0) {
      ::rename(tmp.c_str(), (work.root + "/assets/dswap").c_str());
    }
    ++counts.swaps;
  }
}

// Requests through the swapped links; anything but the allowed bytes or a 404 is counted.
void requestThroughLinks(const Launcher& launcher, const Work& work, const std::atomic<bool>& stop,
                         RaceCounts& counts) {
  // The position matters: the verdict below uses i % 4 to know which request was sent, so entries
  // 2 and 3 must remain the single range and the double range.
  const std::string requests[] = {
      getRequest(launcher.host(), "/assets/swap"),
      getRequest(launcher.host(), "/assets/dswap/f.txt"),
      getRequest(launcher.host(), "/assets/swap", "Range: bytes=0-7\r\n"),
      getRequest(launcher.host(), "/assets/dswap/f.txt", "Range: bytes=8-15,20-30\r\n"),
  };
  std::optional<Client> client;
  for (std::size_t i = 0; !stop; ++i) {
    if (!client && !(client = Client::open(launcher.port()))) continue;
    const std::string& request = requests[i % 4];
    auto r = client->send(request) ? client->receive() : std::nullopt;
    // A connection that ended without an answer is no verdict on the links. It is dropped
    // uncounted, and the next pass opens a new one.
    if (!r) {
      client.reset();
      continue;
    }
    ++counts.requests;
    // The head is searched as well as the body, and whatever the status, so secret bytes in a
    // header or an error page count too.
    if (work.holdsSecret(r->head) || work.holdsSecret(r->body)) {
      // The increment returns the old value, so just one thread sees 0 and prints, however many
      // find a leak at once.
      if (counts.leaks++ == 0) {  // the first one goes on record whole
        std::printf("  first leak, for %s  answer:\n%s\n%s\n", request.c_str(), r->head.c_str(),
                    r->body.c_str());
      }
    }
    // A single range must return exactly the first 8 allowed bytes. An answer to two ranges wraps
    // its parts in boundaries and headers, so there the status is enough and the secret search
    // above covers the content.
    bool fine = (r->status == 200 && r->body == work.allowed) ||
                (r->status == 206 && i % 4 == 2 && r->body == work.allowed.substr(0, 8)) ||
                (r->status == 206 && i % 4 == 3) || r->status == 404;
    ++(fine ? (r->status == 404 ? counts.notFound : counts.ok) : counts.unexpected);
  }
}

}  // namespace

Outcome linkSwapRace(const Settings& settings) {
  Outcome out;
  Seconds duration(settings.isShort ? 3 : 60);
  Work work;
  Launcher launcher(settings.launcher, work.root);
  std::atomic<bool> stop{false};
  RaceCounts counts;
  std::vector<std::thread> threads;
  // One thread swaps the links while eight request through them, all ending on the same flag.
  threads.emplace_back([&] { swapLinks(work, stop, counts); });
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { requestThroughLinks(launcher, work, stop, counts); });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  out.note(
      fmt::format("{:.0f} s: {} link swaps, {} requests: {} served the allowed bytes, {} "
                  "answered 404, {} other answers; responses holding secret bytes: {}",
                  duration.count(), counts.swaps.load(), counts.requests.load(), counts.ok.load(),
                  counts.notFound.load(), counts.unexpected.load(), counts.leaks.load()));
  out.require(counts.leaks == 0, "not one byte of the secret served");
  out.require(counts.unexpected == 0, "only the allowed bytes or 404");
  // Guards against an empty pass: with no 200 or no 404 seen, the absence of leaks would say
  // little about the swap.
  out.require(counts.ok > 0 && counts.notFound > 0, "the race reached both link states");
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

namespace {

// The first three only grow. idle goes up and down, holding the number of workers currently parked
// without a connection.
struct SoakCounts {
  std::atomic<long> requests{0}, errors{0}, streams{0};
  std::atomic<int> idle{0};
};

// One mixed operation; false when the response was not what the work holds.
bool soakStep(const Launcher& launcher, const Work& work, std::optional<Client>& client,
              std::mt19937& random, SoakCounts& counts) {
  const std::string& host = launcher.host();
  // Ten equally likely kinds set the mix: 0 a stream, 1 to 3 the index page, 4 and 5 a whole file,
  // 6 and 7 a range of it, 8 a HEAD and 9 a missing file.
  int kind = int(random() % 10);
  if (kind == 0) {  // a session stream: its ready event, perhaps a heartbeat, then gone
    // The stream has its own connection, closed on return, so the worker's keep-alive connection
    // is left alone.
    auto stream = Client::open(launcher.port());
    ++counts.streams;
    bool ok = stream && stream->send(getRequest(host, "/__vesnaro/session")) &&
              stream->receiveUntil("data: vesnaro-session-ready\n\n");
    if (ok && random() % 4 == 0) ok = stream->receiveUntil(": alive\n\n");
    return ok;
  }
  if (!client && !(client = Client::open(launcher.port()))) return false;
  // from always lies inside the 256 KiB file, but to may pass its end. With from 262000 and to
  // 264000 the expected answer is the last 144 bytes, and substr below clamps in the same way.
  std::size_t from = random() % (256 << 10), to = from + random() % 4096;
  std::string request = kind <= 3   ? getRequest(host, "/index.html")
                        : kind <= 5 ? getRequest(host, "/assets/mid.bin")
                        : kind <= 7 ? getRequest(host, "/assets/mid.bin",
                                                 fmt::format("Range: bytes={}-{}\r\n", from, to))
                        : kind == 8 ? "HEAD /assets/big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                                    : getRequest(host, "/assets/missing.bin");
  // A HEAD response may state a length yet carries no body, so receive has to be told not to
  // expect one.
  auto r = client->send(request) ? client->receive(kind == 8) : std::nullopt;
  // The failed connection is given up, and the next step that needs one opens another.
  if (!r) return client.reset(), false;
  ++counts.requests;
  std::string_view mid(work.big.data(), 256 << 10);
  switch (kind) {
    case 4:
    case 5:
      return r->status == 200 && r->body == mid;
    case 6:
    case 7:
      return r->status == 206 && r->body == mid.substr(from, to - from + 1);
    case 8:
      return r->status == 200 && r->body.empty();
    case 9:
      return r->status == 404;
    default:
      return r->status == 200 && r->body.size() > 0;
  }
}

void soakWorker(const Launcher& launcher, const Work& work, const std::atomic<bool>& stop,
                const std::atomic<bool>& paused, SoakCounts& counts, unsigned seed) {
  std::mt19937 random(seed);
  std::optional<Client> client;
  while (!stop) {
    if (paused) {  // quiet moment for a sample: hold no connection
      client.reset();
      // Counted only after the connection is gone, so once idle reaches the number of workers none
      // of them holds a descriptor in the launcher.
      ++counts.idle;
      while (paused && !stop) std::this_thread::sleep_for(milliseconds(5));
      --counts.idle;
      continue;
    }
    if (!soakStep(launcher, work, client, random, counts)) ++counts.errors;
  }
}

}  // namespace

Outcome mixedSoak(const Settings& settings) {
  Outcome out;
  const int workers = 8;
  Seconds duration(settings.isShort ? 5 : 600), warmUp(settings.isShort ? 1 : 30);
  Work work;
  Launcher launcher(settings.launcher, work.root);
  int idleFds = launcher.openDescriptors();
  std::atomic<bool> stop{false}, paused{false};
  SoakCounts counts;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    // Seeds 100 to 107 give each worker its own repeatable sequence of choices.
    threads.emplace_back([&, i] { soakWorker(launcher, work, stop, paused, counts, 100 + i); });
  }
  // Stops the load for one sample: raise the flag, wait until all workers are parked, measure,
  // then let them go on. A worker finishes its current step first, so the wait can last as long as
  // the slowest step.
  auto quiet = [&] {
    paused = true;
    while (counts.idle < workers) std::this_thread::sleep_for(milliseconds(5));
    auto sample = quiescentSample(launcher, idleFds);
    paused = false;
    return sample;
  };
  auto t0 = Clock::now();
  std::this_thread::sleep_for(warmUp);
  auto [baseFds, baseRss] = quiet();
  std::vector<std::string> samples;
  // The time after warm-up is split into five parts: 114 s each in the full run, 0.8 s in the
  // short one.
  Seconds step = (duration - warmUp) / 5;
  for (int i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(step);
    auto [fds, rss] =
        i < 5 ? std::pair(launcher.openDescriptors(), launcher.residentKiB()) : quiet();
    samples.push_back(
        fmt::format("{:.0f}s {} fds {} KiB", Seconds(Clock::now() - t0).count(), fds, rss));
    if (i == 5) {
      out.note(
          fmt::format("quiet samples: after warm-up {} fds {} KiB; at the end {} fds {} KiB "
                      "({:+} KiB)",
                      baseFds, baseRss, fds, rss, rss - baseRss));
      out.require(fds == baseFds, "descriptor count constant");
      out.requireResident(rss - baseRss < 1024, "resident size grew by under 1 MiB");
    }
  }
  // The workers leave their loops on this flag, and joining them makes the totals below final.
  stop = true;
  for (auto& t : threads) t.join();
  std::string line = "samples:";
  for (const auto& s : samples) line += " [" + s + "]";
  out.note(line);
  out.note(fmt::format("{:.0f} s, {} workers: {} requests, {} session streams, {} errors",
                       duration.count(), workers, counts.requests.load(), counts.streams.load(),
                       counts.errors.load()));
  out.require(counts.errors == 0, "every response as expected");
  out.require(launcher.stop() == 0, "clean stop with status 0");
  return out;
}

}  // namespace vesnaro::stress
