// The message catalogue: every key with its English and Chinese text.
//
// Texts are fv::Sprintf formats. Keep the verbs of the two languages in the same order, since
// callers pass one argument list for both. Texts with %w are formats of wrapping errors (TErrorf).

#include <array>

#include "i18n/i18n.h"

namespace fv::i18n {

namespace {

// The help text. Commands sit in a field of 44 display columns (a CJK character takes two), so
// the Chinese "<对端IP>" lines carry two blanks fewer than their English twins.
constexpr std::string_view kUsageEn =
    "ferrovane — cross-platform clipboard sharing\n"
    "\n"
    "Usage:\n"
    "  ferrovane run [--name NAME] [--port PORT]   start the sync helper (mTLS, paired devices only)\n"
    "  ferrovane run --kvm [--kvm-side left]       enable cross-screen keyboard/mouse (auto-discovers peers)\n"
    "  ferrovane pair show                         show PIN and wait for the other device to pair\n"
    "  ferrovane pair connect <peer IP>            connect to the other device and enter the PIN\n"
    "  ferrovane devices                           list paired devices\n"
    "  ferrovane kvm target                        keyboard/mouse target (Linux): listen and inject\n"
    "  ferrovane kvm controller <peer IP>          keyboard/mouse controller (Mac): hit screen edge to hand off\n"
    "  ferrovane settings                          open settings page in browser\n"
    "  ferrovane version                           print version\n"
    "  ferrovane help                              show help\n";

// This is the Chinese text of "cli.usage", and its rows follow the English ones line for line.
// "<对端IP>" is six characters but eight columns wide, while "<peer IP>" is nine columns wide. Its
// rows therefore pad with one blank more in characters: thirteen against twelve after pair
// connect, eleven against ten after kvm controller. With that padding, both descriptions begin
// after 46 columns.
constexpr std::string_view kUsageZh =
    "ferrovane — 跨平台剪贴板共享\n"
    "\n"
    "用法:\n"
    "  ferrovane run [--name NAME] [--port PORT]   启动同步守护进程(mTLS,仅连已配对设备)\n"
    "  ferrovane run --kvm [--kvm-side left]       守护进程内启用跨屏键鼠(自动发现对端,免手动 IP)\n"
    "  ferrovane pair show                         出码:显示 PIN 等待对端配对\n"
    "  ferrovane pair connect <对端IP>             输码:连接对端并输入 PIN 完成配对\n"
    "  ferrovane devices                           列出已配对设备\n"
    "  ferrovane kvm target                        跨屏键鼠:被控端(Linux),监听并注入\n"
    "  ferrovane kvm controller <对端IP>           跨屏键鼠:主控端(Mac),移到屏幕边缘切换控制\n"
    "  ferrovane settings                          在浏览器打开设置页\n"
    "  ferrovane version                           打印版本\n"
    "  ferrovane help                              显示帮助\n";

// i18n.cpp looks rows up through a hash index that it builds once from Catalogue(). If a key
// appeared twice, the index's emplace would keep the first row, and the later one could never be
// found. Find hands out pointers into this array, and the array has static storage, so those
// pointers stay valid for the whole process. Tf passes one argument list to whichever text Lookup
// picks, so both languages must take the same verbs in the same order. For example,
// "sync.files.broadcast" reads %d, %d, %d in both.
constexpr Message kMessages[] = {
    // Command line.
    {"cli.usage", kUsageEn, kUsageZh},
    {"cli.usage.pair",
     "Usage: ferrovane pair show | ferrovane pair connect <peer IP>",
     "用法: ferrovane pair show | ferrovane pair connect <对端IP>"},
    {"cli.usage.pair.connect",
     "Usage: ferrovane pair connect <peer IP>",
     "用法: ferrovane pair connect <对端IP>"},
    {"cli.usage.kvm",
     "Usage: ferrovane kvm target | ferrovane kvm controller <peer IP> [--side right] "
     "[--peer-w 1920] [--peer-h 1080]",
     "用法: ferrovane kvm target | ferrovane kvm controller <对端IP> [--side right] "
     "[--peer-w 1920] [--peer-h 1080]"},
    {"cli.unknown_cmd", "Unknown command: %s\n\n", "未知命令: %s\n\n"},
    {"cli.unknown_pair_sub", "Unknown pair subcommand: %s\n", "未知 pair 子命令: %s\n"},
    {"cli.unknown_kvm_sub", "Unknown kvm subcommand: %s\n", "未知 kvm 子命令: %s\n"},
    {"cli.unknown_side",
     "Unknown side: %s (expected left|right|top|bottom)",
     "未知方向: %s(应为 left|right|top|bottom)"},

    // Start-up and local state.
    {"startup.banner",
     "Started: device=%q id=%s port=%d paired=%d",
     "启动:device=%q id=%s port=%d 已配对=%d"},
    {"startup.locale", "Interface language: %s", "界面语言: %s"},
    {"startup.bye", "Stopped", "已停止"},
    {"err.load_config", "Failed to load config: %v", "加载配置失败: %v"},
    {"err.locate_config_dir", "Failed to locate config directory: %v", "定位配置目录失败: %v"},
    {"err.load_identity", "Failed to load device identity: %v", "加载设备身份失败: %v"},
    {"err.load_trust", "Failed to load trust store: %v", "加载信任列表失败: %v"},
    {"err.write_trust", "Failed to write trust store: %v", "写入信任列表失败: %v"},

    // Settings page and run.
    {"settings.url.start_failed",
     "Settings page failed to start (ignored): %v",
     "设置页启动失败(已忽略): %v"},
    {"settings.url.print", "Settings: %s", "设置页: %s"},
    {"settings.url.stopped", "Settings page stopped: %v", "设置页已停止: %v"},
    {"settings.cmd.print", "Settings: %s", "设置页: %s"},
    {"settings.cmd.not_found",
     "Settings URL not found. Is the helper running? (ferrovane run)",
     "未找到设置页地址。守护进程是否在运行?(ferrovane run)"},
    {"settings.cmd.open_manually",
     "Please open the URL above in your browser manually.",
     "请手动在浏览器中打开上面的地址。"},
    {"run.error", "Run error: %v", "运行出错: %v"},
    {"run.listen_end", "Listener stopped: %v", "监听已结束: %v"},

    // Input capture.
    {"kvm.capture.linux_no_perm",
     "Cannot read /dev/input/event*: driving the peer with this machine's keyboard/mouse needs "
     "read access to input devices (off by default to prevent keylogging). Run: %s, then log out "
     "and back in",
     "无法读取 /dev/input/event*:用本机键鼠控制对端(反向控制)需要授权读取输入设备(默认不开,"
     "防键盘记录)。执行:%s,然后注销并重新登录"},
    {"kvm.capture.linux_no_device",
     "No capturable keyboard / mouse devices found",
     "未找到可捕获的键盘 / 鼠标设备"},
    {"kvm.daemon.capture_fail",
     "KVM: cannot capture local keyboard/mouse: %v",
     "跨屏键鼠:无法捕获本机键鼠: %v"},

    // Trust and discovery.
    {"trust.unpaired",
     "Unpaired %s and dropped its sync / keyboard-mouse connections",
     "已解除与 %s 的配对,并断开其同步 / 键鼠连接"},
    {"discovery.register_fail",
     "mDNS registration failed, retrying in %v: %v",
     "mDNS 注册失败,%v 后重试: %v"},
    {"discovery.reregister",
     "Local network addresses changed, re-registering mDNS (%s)",
     "本机网络地址已变化,重新注册 mDNS (%s)"},
    {"discovery.browse_fail",
     "mDNS browse failed, retrying in %v: %v",
     "mDNS 浏览失败,%v 后重试: %v"},

    // Sync engine.
    {"history.files_gone",
     "The files in this history entry were cleaned up (older than 24 hours or cache over "
     "budget) and can no longer be pasted",
     "这条历史里的文件已被清理(超过 24 小时或缓存超量),无法再粘贴"},
    {"sync.files.cache_cleaned",
     "Cleaned up %d expired / over-budget received-file folders",
     "已清理 %d 个过期 / 超量的文件落地目录"},
    {"sync.clipboard.watch_retry",
     "Clipboard watcher stopped (%v); reconnecting in %v",
     "剪贴板监听中断(%v),%v 后重连"},
    {"sync.clipboard.local_broadcast",
     "Local copy → broadcast (%s, %d bytes)",
     "本地复制 → 广播 (%s, %d字节)"},
    {"sync.clipboard.remote_recv",
     "Received remote update ← %s (%s, %d bytes)",
     "收到远端更新 ← %s (%s, %d字节)"},
    {"sync.clipboard.write_fail",
     "Failed to write to local clipboard: %v",
     "写入本地剪贴板失败: %v"},
    {"sync.files.too_large",
     "Total size %d exceeds the cap; falling back to filename text",
     "文件总大小 %d 超过上限,降级为文件名文本"},
    {"sync.files.broadcast",
     "File copy → streaming %d file(s) (%d bytes) to %d peer(s)",
     "文件复制 → 流式发送 %d 个文件(%d字节)给 %d 个对端"},
    {"files.xfer.more", "%s +%d", "%s 等 %d 个"},
    {"sync.files.send_fail", "File send failed to %s: %v", "文件发送失败 %s: %v"},
    {"sync.files.recv_init_fail",
     "Failed to initialize file receive: %v",
     "接收文件初始化失败: %v"},
    {"sync.files.recv_fail", "File receive failed: %v", "接收文件失败: %v"},
    {"sync.files.recv_write_fail",
     "Failed to write files to clipboard: %v",
     "写入文件到剪贴板失败: %v"},
    {"sync.files.recv_done",
     "Received remote file(s) ← %s (%d file(s))",
     "收到远端文件 ← %s(%d 个文件)"},
    {"sync.history.applied",
     "History applied → set as current clipboard (%s)",
     "历史回写 → 设为当前剪贴板 (%s)"},
    {"sync.history.apply_fail", "History apply failed: %v", "历史回写失败: %v"},
    {"conn.handshake_fail", "Handshake failed with %s: %v", "与 %s 握手失败: %v"},
    {"conn.peer_connected", "Connected to peer %s (%s)", "已连接对端 %s (%s)"},
    {"conn.peer_disconnected", "Peer disconnected %s", "对端已断开 %s"},
    {"conn.broadcast_fail", "Broadcast failed to %s: %v", "向 %s 广播失败: %v"},
    {"trust.roster.learned",
     "Trust gossip: learned %d new network member(s), connecting",
     "信任传递:新学到 %d 台网络成员,自动连接中"},
    {"trust.roster.merge_fail",
     "Trust gossip: failed to merge member roster: %v",
     "信任传递:合并成员名册失败: %v"},
    {"trust.reload_fail", "Failed to reload trust.json: %v", "重新加载 trust.json 失败: %v"},
    {"activity.sent", "sent", "发出"},
    {"activity.received", "received", "收到"},
    {"activity.type.text", "text", "文本"},
    {"activity.type.image", "image", "图片"},
    {"activity.type.files", "files", "文件"},
    {"history.label.empty_text", "(empty text)", "(空白文本)"},
    {"history.label.image", "🖼 Image (%.0f KB)", "🖼 图片 (%.0f KB)"},
    {"history.source.unknown", "unknown device", "未知设备"},
    {"history.source.local", "this device", "本机"},

    // Keyboard/mouse sharing.
    {"kvm.side.invalid",
     "Invalid KVM side %q, falling back to right",
     "跨屏键鼠方向 %q 无效,改用 right"},
    {"kvm.target.listen",
     "KVM target listening on :%d (paired peers only)",
     "跨屏键鼠被控端监听 :%d(仅限已配对设备)"},
    {"kvm.target.daemon_listen",
     "KVM (helper) target listening on :%d (paired peers only)",
     "跨屏键鼠(守护进程)被控端监听 :%d(仅限已配对设备)"},
    {"kvm.target.conn_from", "KVM connection from %s", "跨屏键鼠连接来自 %s"},
    {"kvm.target.session_end", "KVM target session ended: %v", "跨屏键鼠被控会话结束: %v"},
    {"kvm.target.ready",
     "KVM target ready: screen %dx%d absolute=%v",
     "跨屏键鼠被控端就绪:屏幕 %dx%d absolute=%v"},
    {"kvm.target.hello_fail", "Failed to send hello: %v", "发送 hello 失败: %v"},
    {"kvm.target.decode_fail",
     "Failed to decode input (ignored): %v",
     "解码输入失败(已忽略): %v"},
    {"kvm.target.inject_fail", "Inject failed: %v", "注入失败: %v"},
    {"kvm.listen_fail", "KVM listen failed: %v", "跨屏键鼠监听失败: %v"},
    {"kvm.controller.ready",
     "KVM controller ready: waiting for peer screen size…",
     "跨屏键鼠主控端就绪:等待对端屏幕尺寸…"},
    {"kvm.controller.peer_detected",
     "Peer screen %.0fx%.0f detected, absolute=%v, sensitivity=%.2f; cross the %v edge to hand "
     "off, L+R Ctrl to release",
     "检测到对端屏幕 %.0fx%.0f,absolute=%v,灵敏度=%.2f;越过 %v 边切换控制,左右 Ctrl 同按收回"},
    {"kvm.controller.escape",
     "Escape hotkey (L+R Ctrl) → reclaim control",
     "逃逸热键(左右 Ctrl)→ 收回控制"},
    {"kvm.controller.forward_fail",
     "Forward failed, reclaiming control: %v",
     "转发失败,收回控制: %v"},
    {"kvm.controller.enter",
     "→ control handed to peer (enter ratio %.2f)",
     "→ 控制已交给对端(进入比例 %.2f)"},
    {"kvm.controller.leave",
     "← control reclaimed (exit ratio %.2f)",
     "← 已收回控制(离开比例 %.2f)"},
    {"kvm.controller.bounds_fail", "Failed to read display bounds", "读取显示器范围失败"},
    {"kvm.controller.connect",
     "Connecting to KVM peer %s … (local bounds %.0f,%.0f→%.0f,%.0f)",
     "正在连接跨屏键鼠对端 %s …(本机范围 %.0f,%.0f→%.0f,%.0f)"},
    {"kvm.controller.dial_fail", "Failed to connect to peer: %v", "连接对端失败: %v"},
    {"kvm.controller.ended", "KVM controller ended: %v", "跨屏键鼠主控端结束: %v"},
    {"kvm.daemon.controller_ready",
     "KVM (helper) controller ready: auto-discovering paired peers… (local edge=%v bounds "
     "%.0f,%.0f→%.0f,%.0f)",
     "跨屏键鼠(守护进程)主控端就绪:自动发现已配对对端…(本机边=%v 范围 %.0f,%.0f→%.0f,%.0f)"},
    {"kvm.daemon.controller_disabled",
     "KVM controller: failed to read display bounds; local controller disabled (being "
     "controlled still works)",
     "跨屏键鼠主控端:读取显示器范围失败,已停用本机主控(被控仍可用)"},
    {"kvm.daemon.peer_connected", "KVM connected to peer %s", "跨屏键鼠已连接对端 %s"},
    {"kvm.daemon.run_end", "KVM run ended: %v", "跨屏键鼠运行结束: %v"},
    {"kvm.daemon.slave_mode",
     "KVM: this machine is a client (local keyboard/mouse only), listening for control; set the "
     "keyboard master to this machine in settings to drive the peer",
     "跨屏键鼠:本机为被控端(仅用本机键鼠),等待控制;如需用本机键鼠控制对端,请在设置中把键鼠主控设为本机"},
    {"kvm.daemon.opts_changed",
     "KVM options updated: side=%v delay=%v corner=%.0f swap=%v sens=%.2f",
     "跨屏键鼠选项已更新: side=%v delay=%v corner=%.0f swap=%v sens=%.2f"},
    {"kvm.controller.lock_on",
     "Edge switching locked (press L+R Ctrl again to unlock)",
     "边缘切换已锁定(再按左右 Ctrl 解锁)"},
    {"kvm.controller.lock_off", "Edge switching unlocked", "边缘切换已解锁"},
    {"kvm.controller.sleep",
     "System is going to sleep; reclaiming control and releasing peer keys",
     "系统即将休眠,收回控制并释放对端按键"},
    {"kvm.controller.hotkey_enter",
     "Hotkey (L+R Ctrl) → handing control to peer",
     "热键(左右 Ctrl)→ 把控制交给对端"},
    {"kvm.controller.relay", "KVM relay across screens: %s → %s", "跨屏键鼠接力: %s → %s"},

    // Pairing.
    {"pair.pin_gen_fail", "Failed to generate PIN: %v", "生成 PIN 失败: %v"},
    {"pair.pin_show", "Pairing code (PIN): %s\n", "配对码(PIN): %s\n"},
    {"pair.show.hint",
     "On the other device run: ferrovane pair connect <this IP> (port %d), and enter the PIN "
     "above.\n",
     "在另一台设备上运行: ferrovane pair connect <本机IP>(端口 %d),并输入上面的 PIN。\n"},
    {"pair.show.local_ips", "Likely local IPs: %s\n", "本机可能的 IP: %s\n"},
    {"pair.show.waiting",
     "Waiting for the other device to connect (180s timeout)…",
     "等待对端连接(180 秒超时)…"},
    {"pair.show.listen_fail", "Failed to listen on pairing port: %v", "监听配对端口失败: %v"},
    {"pair.show.accept_fail", "Pairing timed out or errored: %v", "配对超时或出错: %v"},
    {"pair.failed", "Pairing failed: %v", "配对失败: %v"},
    {"pair.success", "✅ Successfully paired with %s (%s).\n", "✅ 已与 %s(%s)配对成功。\n"},
    {"pair.roster.learned",
     "🔗 Joined the peer's network; auto-trusted %d existing member(s).\n",
     "🔗 已加入对端的网络,自动信任 %d 台已有成员。\n"},
    {"pair.connect.dialing", "Connecting to %s …\n", "正在连接 %s …\n"},
    {"pair.connect.dial_fail", "Failed to connect to peer: %v", "连接对端失败: %v"},
    {"pair.connect.prompt", "Enter the PIN shown on the other device: ", "输入对端显示的 PIN: "},
    {"pair.connect.no_pin", "No PIN entered", "未输入 PIN"},
    {"pair.err.bad_pin",
     "Pairing failed: incorrect PIN or untrusted peer",
     "配对失败:PIN 不正确或对端不可信"},
    {"pair.err.confirm_fail", "confirm verification failed", "confirm 校验失败"},
    {"pair.err.proto",
     "Pairing failed: the two devices run incompatible Ferrovane versions — update both to the "
     "latest version and retry",
     "配对失败:两台设备的 Ferrovane 版本不兼容,请都升级到最新版后重试"},
    {"pair.err.identity",
     "Pairing failed: the peer's identity did not verify (device ID does not match its "
     "certificate); rejected",
     "配对失败:对端身份校验不通过(设备 ID 与证书不符),已拒绝"},
    {"pair.err.timeout",
     "The pairing code expired (not completed within 180 seconds); generate a new one",
     "配对码已过期(180 秒内未完成配对),请重新生成"},
    {"pair.err.network",
     "Pairing connection failed or was interrupted: %v",
     "配对连接失败或中断: %v"},

    // Devices command.
    {"devices.none", "(no paired devices)", "(暂无已配对设备)"},
    {"devices.list_header", "Paired devices (%d):\n", "已配对设备(%d):\n"},

    // Tray and updates.
    {"tray.tooltip", "Ferrovane — clipboard sync", "Ferrovane 剪贴板同步"},
    {"tray.status.starting", "Status: starting…", "状态:启动中…"},
    {"tray.status.paused", "Status: paused", "状态:已暂停"},
    {"tray.status.connected", "Connected to %d device(s)", "已连接 %d 台设备"},
    {"tray.history.header", "Recent clipboard", "最近剪贴板"},
    {"tray.action.open_settings", "Open settings…", "打开设置…"},
    {"tray.action.pause", "Pause sync", "暂停同步"},
    {"tray.action.resume", "Resume sync", "恢复同步"},
    {"tray.action.quit", "Quit Ferrovane", "退出 Ferrovane"},
    {"tray.update.available", "v%s available — click to download", "新版本 v%s 可用 — 点击下载"},
    {"update.available",
     "New version v%s available — download %s",
     "新版本 v%s 可用 — 下载 %s"},

    // Transport and TLS.
    {"transport.listen_fail", "Failed to listen on :%d: %w", "监听 :%d 失败: %w"},
    {"transport.accept_fail", "accept failed: %w", "accept 失败: %w"},
    {"transport.frame.head_too_big", "transport: header too large %d", "transport: 帧头过大 %d"},
    {"transport.frame.bad_head_len",
     "transport: invalid header length %d",
     "transport: 帧头长度无效 %d"},
    {"transport.frame.parse_head_fail",
     "transport: header parse failed: %w",
     "transport: 帧头解析失败: %w"},
    {"transport.frame.bad_body_len",
     "transport: invalid body length %d",
     "transport: 帧体长度无效 %d"},
    {"tls.no_peer_cert", "tls: peer offered no certificate", "tls: 对端未提供证书"},
    {"tls.untrusted_fp",
     "tls: peer fingerprint %s… is not trusted, refused",
     "tls: 对端指纹 %s… 不受信任,已拒绝"},

    // X11 clipboard.
    {"clipboard.x11.connect_fail",
     "clipboard: failed to connect to X server (DISPLAY=%q); a Wayland session needs XWayland: %w",
     "clipboard: 连接 X 服务器失败(DISPLAY=%q),Wayland 会话需 XWayland: %w"},
    {"clipboard.x11.second_conn_fail",
     "clipboard: second X connection failed: %w",
     "clipboard: 第二条 X 连接失败: %w"},
    {"clipboard.x11.xfixes_unavail",
     "clipboard: XFIXES is unavailable: %w",
     "clipboard: XFIXES 不可用: %w"},
    {"clipboard.x11.xfixes_qv_fail",
     "clipboard: XFIXES QueryVersion failed: %w",
     "clipboard: XFIXES QueryVersion 失败: %w"},
    {"clipboard.x11.select_input_fail",
     "clipboard: failed to register XFIXES SelectionInput: %w",
     "clipboard: 注册 XFIXES SelectionInput 失败: %w"},
    {"clipboard.x11.not_ready",
     "clipboard: X11 watcher not ready, cannot write",
     "clipboard: X11 监听未就绪,无法写入"},
    {"clipboard.x11.write_queue_full",
     "clipboard: write queue is full",
     "clipboard: 写入队列已满"},
};

}  // namespace

// kMessages is constexpr, so it is constant-initialized before any dynamic initializer runs. That
// lets g_index_ready in i18n.cpp build the index during static initialization, whatever order the
// translation units are initialized in. The span keeps the order of the table.
std::span<const Message> Catalogue() { return kMessages; }

}  // namespace fv::i18n
