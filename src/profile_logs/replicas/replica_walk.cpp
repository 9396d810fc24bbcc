#include "profile_logs/replicas/replica_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "util/errors.hpp"
#include "util/settings.hpp"

namespace meterops::profile_logs::replicas {

namespace fs = std::filesystem;

unsigned replica_scan_threads() {
  static const unsigned threads = [] {
    return static_cast<unsigned>(util::env_int_in("REPLICA_SCAN_THREADS", kDefaultScanThreads, 1, kMaxScanThreads));
  }();
  return threads;
}

bool has_csv_suffix(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".csv"; }

namespace {

std::atomic<long long> directory_delay_us{0};

// An open directory, closed when the last child that still has to be opened
// from it lets go.
struct DirFd {
  int fd = -1;
  explicit DirFd(int f) : fd(f) {}
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
};

struct Entry {
  std::string name;
  bool dir = false;
  std::uintmax_t size = 0;
  std::optional<Date> date;
};

// Orders entries as their paths below the root order: a directory sorts as
// its name followed by '/', since everything below it starts so.
bool key_less(const Entry& a, const Entry& b) {
  std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n)) return c < 0;
  auto after = [n](const Entry& e) -> int {
    if (e.name.size() > n) return static_cast<unsigned char>(e.name[n]);
    return e.dir ? '/' : -1;
  };
  return after(a) < after(b);
}

}  // namespace

struct WalkNode {
  std::vector<std::uint32_t> order;  // positions from the root: the reader's order
  std::shared_ptr<DirFd> parent;     // until this directory is opened
  std::string name;                  // in the parent; the root's path for the root
  bool done = false;
  bool opened = false;
  int list_errno = 0;  // why it could not be listed (in full): 0 when it could
  std::exception_ptr error;
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<WalkNode>> children;  // one per directory entry, in order
};

namespace {

struct LaterFirst {
  bool operator()(const std::shared_ptr<WalkNode>& a, const std::shared_ptr<WalkNode>& b) const {
    return std::lexicographical_compare(b->order.begin(), b->order.end(), a->order.begin(), a->order.end());
  }
};

}  // namespace

struct ReplicaWalk::Shared {
  FileFilter keep;
  bool read_sizes = true;
  std::size_t window = 0;  // directories listed ahead of the reader, at most

  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::priority_queue<std::shared_ptr<WalkNode>, std::vector<std::shared_ptr<WalkNode>>, LaterFirst> pending;
  std::size_t ahead = 0;  // being listed, or listed and not yet entered
  WalkNode* wanted = nullptr;
  bool stop = false;
  std::vector<std::thread> threads;
  std::shared_ptr<WalkNode> root;

  bool may_take() const { return !pending.empty() && (ahead < window || pending.top().get() == wanted); }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || may_take(); });
      if (stop) return;
      take_and_list(lock);
    }
  }

  void take_and_list(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<WalkNode> node = pending.top();
    pending.pop();
    ++ahead;
    lock.unlock();
    try {
      list(*node);
    } catch (...) {
      node->error = std::current_exception();
      node->entries.clear();
      node->children.clear();
    }
    lock.lock();
    node->done = true;
    for (auto& child : node->children) pending.push(child);
    done_cv.notify_all();
    if (!node->children.empty()) work_cv.notify_all();
  }

  void list(WalkNode& node) {
    if (long long us = directory_delay_us.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    int fd;
    if (node.parent) {
      fd = ::openat(node.parent->fd, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      node.parent.reset();
    } else {
      fd = ::open(node.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the root may be a link
    }
    if (fd < 0) {
      // Out of descriptors is no reason to drop a directory from the report.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        throw std::system_error(errno, std::generic_category(), "cannot open a directory below the replica");
      }
      node.list_errno = errno;
      return;  // unreadable or gone: skipped (and reported as unlisted)
    }
    node.opened = true;
    auto dir = std::make_shared<DirFd>(fd);
    alignas(8) char buf[32768];
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n < 0) node.list_errno = errno;
      if (n <= 0) break;  // an error part-way keeps what was seen (and is reported)
      for (long at = 0; at < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + at);
        at += d->d_reclen;
        add(node, fd, d->d_name, d->d_type);
      }
    }
    std::sort(node.entries.begin(), node.entries.end(), key_less);
    std::uint32_t index = 0;
    for (const auto& e : node.entries) {
      if (e.dir) {
        auto child = std::make_shared<WalkNode>();
        child->order = node.order;
        child->order.push_back(index);
        child->parent = dir;
        child->name = e.name;
        node.children.push_back(std::move(child));
      }
      ++index;
    }
  }

  void add(WalkNode& node, int fd, const char* raw, unsigned char type) {
    std::string_view name(raw);
    if (name == "." || name == "..") return;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_DIR) {
      node.entries.push_back(Entry{std::string(name), true, 0, std::nullopt});
      return;
    }
    std::optional<Date> date;
    if (!keep(name, date)) return;
    std::uintmax_t size = 0;
    if (read_sizes || type == DT_LNK) {
      struct stat st {};
      if (::fstatat(fd, raw, &st, 0) == 0) {  // follows links
        if (S_ISDIR(st.st_mode)) return;      // a link to a directory: not entered, not a file
        if (S_ISREG(st.st_mode)) size = static_cast<std::uintmax_t>(st.st_size);
      }
    }
    node.entries.push_back(Entry{std::string(name), false, read_sizes ? size : 0, date});
  }

  // Blocks until `node` is listed; lists it on the calling thread when no
  // listing thread could be started.
  void wait_for(const std::shared_ptr<WalkNode>& node) {
    std::unique_lock lock(mu);
    wanted = node.get();
    work_cv.notify_all();
    while (!node->done) {
      if (threads.empty() && may_take()) {
        take_and_list(lock);
      } else {
        done_cv.wait(lock);
      }
    }
    wanted = nullptr;
    --ahead;
    work_cv.notify_all();
    if (node->error) std::rethrow_exception(node->error);
  }

  void shut_down() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

struct ReplicaWalk::Frame {
  std::shared_ptr<WalkNode> node;
  std::size_t next_entry = 0;
  std::size_t next_child = 0;
  std::size_t relative_len = 0;
  std::size_t absolute_len = 0;
};

ReplicaWalk::ReplicaWalk(fs::path root, FileFilter keep, unsigned threads, bool read_sizes)
    : shared_(std::make_shared<Shared>()), stack_(std::make_unique<std::vector<Frame>>()) {
  threads = std::clamp(threads, 1u, kMaxScanThreads);
  shared_->keep = std::move(keep);
  shared_->read_sizes = read_sizes;
  shared_->window = std::min<std::size_t>(16u * threads, 256);
  shared_->root = std::make_shared<WalkNode>();
  shared_->root->name = root.string();
  shared_->pending.push(shared_->root);
  // The absolute texts are the root joined with the names below it.
  absolute_ = root.string();
  if (!absolute_.empty() && absolute_.back() != '/') absolute_ += '/';
  for (unsigned i = 0; i < threads; ++i) {
    try {
      shared_->threads.emplace_back([s = shared_.get()] { s->work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads (or none: the reader lists)
    }
  }
}

ReplicaWalk::~ReplicaWalk() { shared_->shut_down(); }

namespace {

// Whether a directory that could not be listed hides files: not when it is
// gone or no longer a directory (a walk over a changing tree).
bool hides_files(int err) { return err != 0 && err != ENOENT && err != ENOTDIR && err != ELOOP; }

}  // namespace

void ReplicaWalk::enter_root() {
  started_ = true;
  auto root = std::move(shared_->root);
  shared_->wait_for(root);
  if (hides_files(root->list_errno)) unlisted_.push_back({"", std::strerror(root->list_errno)});
  stack_->push_back(Frame{root, 0, 0, 0, absolute_.size()});
}

bool ReplicaWalk::root_listed() {
  if (!started_) enter_root();
  return !stack_->empty() && stack_->front().node->opened;
}

bool ReplicaWalk::next() {
  if (!started_) enter_root();
  auto& stack = *stack_;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_entry == f.node->entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry& e = f.node->entries[f.next_entry++];
    relative_.resize(f.relative_len);
    relative_ += e.name;
    absolute_.resize(f.absolute_len);
    absolute_ += e.name;
    if (e.dir) {
      std::shared_ptr<WalkNode> child = std::move(f.node->children[f.next_child++]);
      relative_ += '/';
      absolute_ += '/';
      std::size_t rl = relative_.size(), al = absolute_.size();
      shared_->wait_for(child);  // may invalidate `f`
      if (hides_files(child->list_errno)) {
        unlisted_.push_back({relative_.substr(0, rl - 1), std::strerror(child->list_errno)});
      }
      stack.push_back(Frame{std::move(child), 0, 0, rl, al});
      continue;
    }
    size_ = e.size;
    date_ = e.date;
    return true;
  }
  return false;
}

namespace detail {
void set_directory_delay(std::chrono::microseconds delay) { directory_delay_us.store(delay.count()); }
}  // namespace detail

}  // namespace meterops::profile_logs::replicas
