/*
 * Builds one temporary work directory per process, with a secret beside it and links that lead in,
 * out and round in circles, and judges what the fuzz targets got back. The first call to fixture()
 * creates everything on disk and records each file's content, device and inode, plus the identity
 * of each folder. The lookups then compare against those records, so a result reached through a
 * link still counts as the file it names. A broken property ends in fail, which aborts the
 * process.
 */
#include "support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vesnaro::fuzz {

namespace {

namespace stdfs = std::filesystem;

// Contents are pairwise distinct and share no 8-byte window with the secret, so a body
// identifies the file it came from.
struct Entry {
  const char* relative;
  // For a link this is the target instead; the two left empty get an absolute path in build(),
  // known only at run time.
  std::string_view content;
};
// Content with a zero byte needs its length given: from the bare literal, favicon.ico would end at
// its first byte and be empty, just like assets/empty.bin.
const Entry kFiles[] = {
    {"index.html", "<!doctype html><title>work</title>\n"},
    {"index.json", "{\"work\":1}"},
    {"bundle.json", "{\"bundle\":[1,2,3]}"},
    {"bundle.aips", "AIPS\x01\x02"},
    {"favicon.ico", std::string_view("\x00\x00\x01\x00icon", 8)},
    {"app-config.json", "{}"},
    {"assets/a.txt", "alpha text file, 0123456789abcdefghijklmnopqrstuvwxyz"},
    {"assets/empty.bin", ""},
    {"assets/img/logo.png", "\x89PNG\r\n\x1a\nnot really a png"},
    {"assets/deep/deeper/x.bin", "deep binary \x01\x02\x03 content"},
    {"assets/UPPER.JS", "console.log(1)"},
    {"static/s.css", "body{color:red}"},
    {"static/real.mp4", "....ftypmp42 movie bytes"},
    {"notes.txt", "top-level file outside the allow-list"},
    {".git/config", "[core] hidden"},
    {"assets/.hidden/h.txt", "hidden folder"},
};

// Links inside the work directory; their targets are relative to the folder holding them.
const Entry kLinks[] = {
    {"assets/in", "../static/s.css"},    // inside: served under the link's name
    {"assets/dir", "../static"},         // a folder link that stays inside
    {"assets/out", "../../secret.txt"},  // climbs above the root
    {"assets/outdir", "../.."},          // a folder link above the root
    {"assets/sneak", "img/../../../secret.txt"},
    {"assets/abs", ""},    // absolute, filled with the secret's path
    {"assets/absin", ""},  // absolute but naming an inside file
    {"assets/loop", "loop"},
    {"assets/ping", "pong"},
    {"assets/pong", "ping"},
    {"assets/c1", "c2"},  // a chain of nine links: one more than an open may follow
    {"assets/c2", "c3"},
    {"assets/c3", "c4"},
    {"assets/c4", "c5"},
    {"assets/c5", "c6"},
    {"assets/c6", "c7"},
    {"assets/c7", "c8"},
    {"assets/c8", "c9"},
    {"assets/c9", "a.txt"},
    {"static/up", "../assets/a.txt"},
    {"index.json.link", "index.json"},
    {"favicon.ico.out", "../secret.txt"},
};

void writeFile(const std::string& path, std::string_view content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

// stat follows links, so a link would yield the identity of its target.
void identify(const std::string& path, dev_t& device, ino_t& inode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) fail("fixture: cannot stat", path);
  device = st.st_dev;
  inode = st.st_ino;
}

void recordFolders(Fixture& f) {
  auto add = [&f](const std::string& path) {
    std::pair<dev_t, ino_t> id;
    identify(path, id.first, id.second);
    f.folders.push_back(id);
  };
  // The iterator below yields only what lies under the root, never the root itself.
  add(f.root);
  for (const auto& entry : stdfs::recursive_directory_iterator(f.root)) {
    // is_directory() follows links, so without the link test assets/outdir would record the folder
    // above the root as an inside one.
    if (!entry.is_symlink() && entry.is_directory()) add(entry.path().string());
  }
}

Fixture* build() {
  std::string pattern = (stdfs::temp_directory_path() / "vesnaro-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("fixture: mkdtemp failed");
  auto* f = new Fixture;
  f->base = stdfs::canonical(pattern).string();
  f->root = f->base + "/work";
  f->secretPath = f->base + "/secret.txt";
  f->secret = "SECRET-7f3a9c1e-do-not-serve-e1c9a3f7-SECRET";
  writeFile(f->secretPath, f->secret);
  identify(f->secretPath, f->secretDevice, f->secretInode);
  for (const Entry& e : kFiles) {
    InsideFile file{e.relative, std::string(e.content)};
    writeFile(f->root + "/" + file.relative, file.content);
    identify(f->root + "/" + file.relative, file.device, file.inode);
    f->files.push_back(std::move(file));
  }
  // Links come after the files because create_symlink makes no parent folders; assets and static
  // exist only once files were written there.
  for (const Entry& e : kLinks) {
    std::string target(e.content);
    std::string_view name = e.relative;
    if (name == "assets/abs") target = f->secretPath;
    if (name == "assets/absin") target = f->root + "/assets/a.txt";
    stdfs::create_symlink(target, f->root + "/" + e.relative);
  }
  // The pipe is not added to files, so findByIdentity returns null for it.
  if (::mkfifo((f->root + "/assets/pipe").c_str(), 0644) != 0) fail("fixture: mkfifo failed");
  recordFolders(*f);
  // Runs on a normal exit only; after an abort in fail the directory stays on disk.
  std::atexit([] {
    std::error_code ignored;
    stdfs::remove_all(fixture().base, ignored);
  });
  return f;
}

}  // namespace

const InsideFile* Fixture::findByIdentity(dev_t device, ino_t inode) const {
  for (const InsideFile& file : files) {
    if (file.device == device && file.inode == inode) return &file;
  }
  return nullptr;
}

// The whole content must match; an empty body finds assets/empty.bin.
const InsideFile* Fixture::findByContent(std::string_view content) const {
  for (const InsideFile& file : files) {
    if (file.content == content) return &file;
  }
  return nullptr;
}

bool Fixture::isInsideFolder(dev_t device, ino_t inode) const {
  for (const auto& [d, i] : folders) {
    if (d == device && i == inode) return true;
  }
  return false;
}

bool Fixture::holdsSecret(std::string_view bytes) const {
  constexpr std::size_t kWindow = 8;
  // Slides an eight-byte window over the secret, so a partial leak is caught too, provided it has
  // eight bytes in a row.
  for (std::size_t i = 0; i + kWindow <= secret.size(); ++i) {
    if (bytes.find(std::string_view(secret).substr(i, kWindow)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

const Fixture& fixture() {
  static const Fixture* f = build();
  return *f;
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n", int(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "--- detail ---\n%.*s\n--------------\n", int(detail.size()),
                 detail.data());
  }
  std::abort();
}

// Takes up to n bytes off the front, lowest byte first, and moves data and size past them: 0x34
// 0x12 with n = 2 gives 0x1234. Bytes missing from a short input count as zero. n must not exceed
// 8, the width of the result.
std::uint64_t takeNumber(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n && size > 0; ++i, ++data, --size) {
    value |= std::uint64_t(*data) << (8 * i);
  }
  return value;
}

}  // namespace vesnaro::fuzz
