// The sync engine: one object that owns the peer connections, the clipboard state, the
// history, file transfers and the pairing service of the running service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clipboard/clipboard.h"
#include "clipboard/dedup.h"
#include "config/config.h"
#include "discovery/addrbook.h"
#include "discovery/discovery.h"
#include "filexfer/filexfer.h"
#include "identity/identity.h"
#include "pairing/net.h"
#include "sync/status.h"
#include "transport/client.h"
#include "transport/conn.h"
#include "transport/server.h"
#include "transport/tls.h"
#include "trust/trust.h"

namespace fv::sync {

using transport::Message;
using ConnPtr = std::shared_ptr<transport::Conn>;
using Millis = std::chrono::milliseconds;

// Intervals and time-outs of the engine, with the production values. Tests shrink them.
struct Timing {
  Millis pingInterval{15000};
  Millis readIdleTimeout{45000};
  Millis writeIdleTimeout{30000};
  Millis trustReload{3000};
  Millis watchRetryBase{1000};
  Millis watchRetryMax{30000};
  Millis watchStableAfter{60000};
  std::function<Millis(int)> dialBackoff = transport::Backoff;
  transport::DialOptions dial;
  discovery::Settings discovery;
  // Pairing: how long a PIN is offered, the per-connection deadlines, the dial time-out, and a
  // fixed pairing port for tests (0: the sync port plus one).
  Millis pairWindow{180000};
  Millis pairConnDeadline{30000};
  Millis pairInitiatorDeadline{60000};
  Millis pairDialTimeout{10000};
  int pairPort = 0;
  // Where received files land; empty: the user's cache directory.
  std::string cacheRoot;
  // The service's update check: first check after start, then at this interval.
  Millis updateFirstCheck{30000};
  Millis updateInterval{12 * 3600 * 1000};
  // Off in tests that feed peers by hand.
  bool advertise = true;
  bool browse = true;

  // The production values with overrides from FERROVANE_TEST_TIMING
  // ("ping=500,idle=1500,write=1500,reload=300,retry=100,browse=1000,addrcheck=300,backoff=200,
  // update=1000,updateevery=60000").
  static Timing FromEnv();
};

struct PairResult {
  std::optional<trust::Device> Device;
  Error Err;
};

const Error& errBadHello();
const Error& errPeerIdentity();
const Error& errNoHistory();
const Error& ErrHistoryFilesGone();

inline constexpr size_t outQueueLen = 64;
inline constexpr int64_t historyCap = 30;
inline constexpr int64_t historyBudget = 67108864;
inline constexpr int64_t fileCacheBudgetTmpfs = 536870912;
inline constexpr int64_t fileCacheBudget = 1073741824;
inline constexpr std::chrono::hours fileCacheMaxAge{24};

class Core {
 public:
  Core(std::shared_ptr<config::Config> cfg, std::shared_ptr<clipboard::Clipboard> cb,
       std::shared_ptr<identity::Identity> id, std::shared_ptr<trust::Store> trust,
       std::shared_ptr<Logger> log, Timing timing = Timing());
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void SetVersion(const std::string& v);
  void SetUnpairHandler(std::function<void(const std::string&)> fn);

  // Starts the engine and blocks until ctx ends; returns ctx's error.
  Error Run(const Context& ctx);

  Error Unpair(const std::string& deviceID);
  // Ids with a current connection, and when each peer was last seen (Unix ms).
  std::pair<std::set<std::string>, std::map<std::string, int64_t>> PeerMeta();

  // Clipboard.
  void RepushClipboard();

  // History.
  std::vector<HistoryItem> History();
  void ClearHistory();
  Error ApplyHistory(int64_t id);

  // Pairing service.
  struct PairStart {
    std::string pin;
    std::shared_ptr<Chan<PairResult>> result;
  };
  Result<PairStart> StartPairResponder(const Context& ctx);
  PairStatus GetPairStatus();
  Result<trust::Device> PairConnect(const Context& ctx, const std::string& host,
                                    const std::string& pin);
  void IngestPairResult(const trust::Device& peer, const std::vector<trust::Device>& peerRoster);

  // Status and settings.
  Status Snapshot();
  Settings GetSettings();
  // Applies an edited settings document; returns whether a restart is needed and the error of
  // writing the configuration (the new values stay in memory either way).
  std::pair<bool, Error> UpdateSettings(const Settings& s);
  Error SetPaused(bool paused);
  void SetUpdateInfo(std::optional<UpdateInfo> info);
  std::optional<UpdateInfo> GetUpdateInfo();
  // fn is called under the engine lock and must not call back into the engine.
  void SetKVMCaptureErrorProvider(std::function<std::string()> fn);
  void SetKVMOptionsChangeHandler(std::function<void(const Settings&)> fn);

  // Screen layout agreement: one screen placed by the local controller.
  void SetKVMLayoutEntry(const std::string& deviceID, const config::ScreenPlacement& p);

  // Progress of the current transfer, if any.
  std::optional<FileXferStatus> fileXferSnapshot();
  std::string LastActivity();

  // The engine's address book (discovered peers).
  discovery::AddrBook& peers() { return *peers_; }
  // The discovery callback; public so tests and the KVM side can feed peers.
  void onPeerDiscovered(const discovery::Peer& peer);
  // The port the listener is bound to (after Run started it), 0 before.
  int listenPort() const { return listenPort_.load(); }

  // Helpers exposed for tests.
  static std::string historyLabel(const clipboard::ClipItem& item);
  static std::string displayName(const std::string& name, const std::string& deviceID);
  std::string localName();
  static bool isUnder(const std::string& path, const std::string& dir);
  static std::string activityDesc(const std::string& dirKey, const std::string& type, int64_t ts);
  static std::string xferLabel(const std::string& first, int64_t count);
  bool originAllowed(const std::string& peerID, const std::string& origin);

 private:
  struct peerOut;
  struct incomingMeta {
    std::string origin;
    int64_t ts = 0;
    transport::Conn* conn = nullptr;
  };
  struct histEntry {
    int64_t id = 0;
    clipboard::ClipItem item;
    std::string source;
    std::string label;
    int64_t t = 0;
  };
  struct HelloInfo {
    std::string id, name;
    int64_t offset = 0;
  };

  // Connections.
  void handleConn(const Context& ctx, ConnPtr conn);
  Result<HelloInfo> handshake(transport::Conn& conn);
  void dialLoop(std::string id);
  void reEvaluatePeers();
  void trustReloadLoop();
  bool enqueue(const std::shared_ptr<peerOut>& out, const Message& msg);
  void broadcast(const Message& msg);
  void sendTo(transport::Conn* conn, const Message& msg);
  static int64_t nowMillis();
  Message helloMsg();

  // Configuration save ordering.
  struct ConfigSnap {
    uint64_t seq = 0;
    std::string data;
    Error err;
  };
  ConfigSnap snapshotConfigLocked();
  Error writeConfig(const ConfigSnap& s);

  // Clipboard.
  void watchClipboard(const Context& ctx);
  void runWatch(const Context& ctx, Chan<clipboard::ClipItem> queue);
  void onLocalItem(const clipboard::ClipItem& item);
  void broadcastClip(const Message& msg);
  void onClipUpdate(const std::string& peerID, const Message& msg);
  bool syncEnabledLocked(const std::string& type);
  bool staleLocked(int64_t adjTs, const std::string& origin);

  // Files.
  void startFileSend(int64_t ts, const clipboard::ClipItem& item);
  void onFileBegin(transport::Conn* conn, const std::string& peerID, const Message& msg);
  void onFileChunk(transport::Conn* conn, const Message& msg);
  void onFileEnd(transport::Conn* conn, const Message& msg);
  void onFileAbort(transport::Conn* conn, const Message& msg);
  void dropIncoming(const std::string& transferID);
  void abortIncomingFrom(transport::Conn* conn);
  void refuse(transport::Conn* conn, const std::string& transferID, const std::string& reason);
  void setXfer(std::optional<FileXferStatus> st);
  void clearXferIf(const std::string& id);
  void xferSent(int64_t n, bool add);

  // History and cache.
  void addHistory(const std::string& source, const clipboard::ClipItem& item);
  void trimHistoryLocked();
  void cleanFileCache();
  int64_t cacheBudget(const std::string& root);
  std::vector<std::string> currentFileDirs(const std::string& root);
  void dropHistoryUnder(const std::vector<std::string>& dirs);

  // Pairing and roster.
  trust::Device pairSelf();
  int pairTCPPort();
  std::optional<Message> rosterMsg();
  void sendRoster(const std::shared_ptr<peerOut>& out);
  void broadcastRoster();
  void onRoster(const Message& msg);
  void learnMembers(const std::vector<trust::Device>& list);
  void finishPair(uint64_t seq, const PairResult& res);

  // Layout agreement and settings.
  std::optional<Message> layoutMsg();
  void sendLayout(const std::shared_ptr<peerOut>& out);
  void broadcastLayout();
  void onKVMLayout(const Message& msg);
  Settings kvmSnapshotLocked();
  std::string kvmCaptureErrorLocked();

  // Fixed parts.
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<clipboard::Clipboard> cb_;
  std::shared_ptr<identity::Identity> id_;
  std::shared_ptr<trust::Store> trust_;
  std::shared_ptr<Logger> log_;
  Timing timing_;
  Context ctx_ = Context::Background();
  transport::TlsConfigPtr tlsConf_;
  clipboard::IgnoreSet ignore_;
  clipboard::IgnoreSet imgEcho_;
  filexfer::Receiver recv_;
  Result<std::string> cacheRoot();
  std::unique_ptr<discovery::AddrBook> peers_;
  std::atomic<int> listenPort_{0};

  std::mutex xferMu_;
  std::optional<FileXferStatus> fileXfer_;

  // Guarded by mu_.
  std::mutex mu_;
  std::map<std::string, ConnPtr> conns_;
  std::map<std::string, std::string> peerNames_;
  std::map<std::string, int64_t> clockOffset_;
  std::map<std::string, int64_t> lastSeen_;
  std::map<std::string, bool> dialing_;
  std::map<transport::Conn*, std::shared_ptr<peerOut>> outs_;
  std::map<transport::Conn*, std::string> peerClip_;
  std::map<std::string, incomingMeta> incoming_;
  CancelFunc fileSendCancel_;
  std::string sendXferID_;
  std::map<transport::Conn*, CancelFunc> sendCancels_;
  uint64_t snapSeq_ = 0;
  std::string curHash_;
  int64_t curTS_ = 0;
  std::string curOrigin_;
  std::string lastActivity_;
  std::optional<Message> lastClip_;
  int64_t lastRepushTS_ = 0;
  std::function<void(const std::string&)> onUnpair_;
  std::string version_;
  bool requireTLSIdentity_ = false;
  std::optional<UpdateInfo> updateInfo_;
  bool axAtStartup_ = true;  // no accessibility permission to ask for on Linux
  std::function<void(const Settings&)> onKVMOptionsChange_;
  std::function<std::string()> captureErrFn_;

  std::mutex saveMu_;
  uint64_t savedSeq_ = 0;

  std::mutex cacheMu_;

  std::mutex histMu_;
  std::list<histEntry> hist_;
  int64_t histSeq_ = 0;

  // Pairing session (its own lock, taken before mu_).
  struct pairSession {
    std::mutex mu;
    uint64_t seq = 0;
    std::shared_ptr<pairing::Listener> ln;  // listening socket of the current session
    PairStatus status;
  } pair_;
};

}  // namespace fv::sync
