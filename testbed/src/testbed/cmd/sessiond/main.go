// Command sessiond is the testbed's session daemon; see
// testbed/docs/sessiond.md for its flags.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"time"

	"testbed/sessiond"
)

type multi []string

func (m *multi) String() string     { return strings.Join(*m, " ") }
func (m *multi) Set(v string) error { *m = append(*m, v); return nil }

// notifyEnv names the descriptor a daemonized child reports readiness on.
const notifyEnv = "SESSIOND_NOTIFY_FD"

func main() {
	os.Exit(run(os.Args[1:]))
}

// notify is the pipe to the waiting parent in a -daemonize child.
var notify *os.File

// fail reports an error that ends the daemon, to the waiting parent too.
func fail(format string, a ...interface{}) int {
	msg := fmt.Sprintf("sessiond: "+format+"\n", a...)
	os.Stderr.WriteString(msg)
	if notify != nil {
		notify.WriteString("error " + msg)
	}
	return 1
}

func run(args []string) int {
	if len(args) > 0 && args[0] == "daemon" {
		args = args[1:] // started as "cindral daemon ..."
	}
	fs := flag.NewFlagSet("sessiond", flag.ContinueOnError)
	var (
		socket       = fs.String("socket", "", "socket path (default: $CINDRAL_SOCKET, $XDG_RUNTIME_DIR/cindral/daemon.sock, /tmp/cindral-UID/daemon.sock)")
		printSocket  = fs.Bool("print-socket", false, "print the socket path on stdout when ready")
		readyFile    = fs.String("ready-file", "", "write the socket path to `FILE` when ready")
		daemonize    = fs.Bool("daemonize", false, "run in the background; return once ready")
		frameLog     = fs.String("frame-log", "", "append JSON lines of frames and events to `FILE`")
		sessions     multi
		titles       multi
		fakes        multi
		errs         multi
		size         = fs.String("size", "80x24", "initial size of new sessions, `COLSxROWS`")
		scrollback   = fs.Int("scrollback", 64<<10, "bytes of output replayed on attach")
		caps         = fs.String("caps", "", "capabilities (decimal or 0x hex); default 0x2e1")
		noRaw        = fs.Bool("no-raw-attach", false, "clear the raw attach capability (0x20)")
		noTitles     = fs.Bool("no-titles", false, "clear the session titles capability (0x40)")
		noVersion    = fs.Bool("no-version", false, "clear the version capability (0x80)")
		noKOD        = fs.Bool("no-kill-on-disconnect", false, "clear the kill-on-disconnect capability (0x200)")
		versionText  = fs.String("version-text", "sessiond-testbed 0.1", "version text (escaped string)")
		versionLen   = fs.Int("version-len", -1, "announce this version text length instead of the real one")
		helloLen     = fs.Int("hello-len", -1, "cut or zero-pad the server hello body to `N` bytes")
		helloHex     = fs.String("hello-hex", "", "send exactly these bytes (hex) as the server hello body")
		helloType    = fs.Int("hello-type", sessiond.MsgServerHello, "frame type of the server hello")
		listTrailing = fs.String("list-trailing-hex", "", "append these bytes (hex) after every list")
		listType     = fs.Int("list-type", -1, "frame type of list replies (default: as asked)")
		listHex      = fs.String("list-hex", "", "answer list requests with exactly this payload (hex)")
		dropAttach   = fs.Bool("drop-after-attach", false, "close the connection when an attach request arrives")
		dropHello    = fs.Bool("drop-after-hello", false, "close the connection right after the server hello")
		silent       = fs.Bool("silent", false, "accept connections but never answer")
		replyDelay   = fs.Duration("reply-delay", 0, "wait this long before the hello and each request's reply")
		killGrace    = fs.Duration("kill-grace", -1, "replace every kill-on-disconnect grace with this duration")
		shell        = fs.String("shell", "", "program of sessions without a command (default $SHELL or /bin/sh)")
	)
	fs.Var(&sessions, "session", "pre-create a session: `NAME[=CMD]` (repeatable)")
	fs.Var(&titles, "title", "initial title: `NAME=ESCAPED` (repeatable)")
	fs.Var(&fakes, "fake", "list-only session: `name=..,pid=..,clients=..,cols=..,rows=..,created=..,activity=..,title=..` (repeatable)")
	fs.Var(&errs, "error", "answer requests of `KIND=TEXT` with an error frame (repeatable)")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if fs.NArg() > 0 {
		return fail("unexpected argument %q", fs.Arg(0))
	}

	cfg := sessiond.DefaultConfig()
	var err error
	if *caps != "" {
		if cfg.Caps, err = strconv.ParseUint(*caps, 0, 64); err != nil {
			return fail("bad -caps: %v", err)
		}
	}
	for _, c := range []struct {
		on  bool
		bit uint64
	}{{*noRaw, sessiond.CapRawAttach}, {*noTitles, sessiond.CapSessionTitles}, {*noVersion, sessiond.CapVersion}, {*noKOD, sessiond.CapKillOnDisconnect}} {
		if c.on {
			cfg.Caps &^= c.bit
		}
	}
	if cfg.VersionText, err = sessiond.Unescape(*versionText); err != nil {
		return fail("bad -version-text: %v", err)
	}
	cfg.VersionLen, cfg.HelloLen, cfg.HelloType, cfg.ListType = *versionLen, *helloLen, *helloType, *listType
	if *helloHex != "" {
		if cfg.HelloRaw, err = sessiond.ParseHex(*helloHex); err != nil {
			return fail("bad -hello-hex: %v", err)
		}
	}
	if *listTrailing != "" {
		if cfg.ListTrailing, err = sessiond.ParseHex(*listTrailing); err != nil {
			return fail("bad -list-trailing-hex: %v", err)
		}
	}
	if *listHex != "" {
		if cfg.ListRaw, err = sessiond.ParseHex(*listHex); err != nil {
			return fail("bad -list-hex: %v", err)
		}
	}
	cfg.DropAfterAttach, cfg.DropAfterHello, cfg.Silent = *dropAttach, *dropHello, *silent
	cfg.KillGrace, cfg.Scrollback, cfg.Shell, cfg.ReplyDelay = *killGrace, *scrollback, *shell, *replyDelay
	if _, err := fmt.Sscanf(*size, "%dx%d", &cfg.Cols, &cfg.Rows); err != nil || cfg.Cols == 0 || cfg.Rows == 0 {
		return fail("bad -size %q", *size)
	}
	if len(errs) > 0 {
		cfg.Errors = map[string][]byte{}
	}
	for _, e := range errs {
		kind, text, ok := strings.Cut(e, "=")
		if !ok || !sessiond.ValidErrorKind(kind) {
			return fail("bad -error %q (KIND=TEXT; KIND one of hello list list2 create kill attach kod all)", e)
		}
		if cfg.Errors[kind], err = sessiond.Unescape(text); err != nil {
			return fail("bad -error text: %v", err)
		}
	}
	path := *socket
	if path == "" {
		path = sessiond.DefaultSocketPath()
	}

	if fd := os.Getenv(notifyEnv); fd != "" {
		// The background child of -daemonize: keep the pipe to the waiting
		// parent away from the sessions' programs.
		n, err := strconv.Atoi(fd)
		if err != nil {
			return fail("bad %s", notifyEnv)
		}
		syscall.CloseOnExec(n)
		os.Unsetenv(notifyEnv)
		notify = os.NewFile(uintptr(n), "notify")
	} else if *daemonize {
		return background(args, path, *printSocket)
	}

	if *frameLog != "" {
		f, err := os.OpenFile(*frameLog, os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o600)
		if err != nil {
			return fail("%v", err)
		}
		defer f.Close()
		cfg.FrameLog = f
	}

	srv := sessiond.New(cfg)
	code := setup(srv, fakes, sessions, titles)
	if code != 0 {
		srv.Close()
		return code
	}
	ln, err := sessiond.Listen(path)
	if err != nil {
		srv.Close()
		return fail("listen: %v", err)
	}
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT, syscall.SIGHUP)
	serveErr := make(chan error, 1)
	go func() { serveErr <- srv.Serve(ln) }()

	if *readyFile != "" {
		tmp := *readyFile + ".tmp"
		if err := os.WriteFile(tmp, []byte(path+"\n"), 0o600); err != nil {
			srv.Close()
			return fail("%v", err)
		}
		if err := os.Rename(tmp, *readyFile); err != nil {
			srv.Close()
			return fail("%v", err)
		}
	}
	if *printSocket {
		fmt.Println(path)
	}
	if notify != nil {
		fmt.Fprintln(notify, "ok", path)
		notify.Close()
		notify = nil
	}

	select {
	case <-sigs:
		srv.Close()
		return 0
	case err := <-serveErr:
		srv.Close()
		if err != nil {
			return fail("serve: %v", err)
		}
		return 0
	}
}

// setup creates the start-up sessions in command-line order.
func setup(srv *sessiond.Server, fakes, sessions, titles []string) int {
	for _, spec := range fakes {
		info, err := parseFake(spec)
		if err != nil {
			return fail("bad -fake %q: %v", spec, err)
		}
		if err := srv.AddFake(info); err != nil {
			return fail("-fake: %v", err)
		}
	}
	for _, spec := range sessions {
		name, command, _ := strings.Cut(spec, "=")
		if err := srv.CreateSession([]byte(name), command); err != nil {
			return fail("-session: %v", err)
		}
	}
	for _, spec := range titles {
		name, text, ok := strings.Cut(spec, "=")
		if !ok {
			return fail("bad -title %q (NAME=ESCAPED)", spec)
		}
		nb, err := sessiond.Unescape(name)
		if err != nil {
			return fail("bad -title name: %v", err)
		}
		tb, err := sessiond.Unescape(text)
		if err != nil {
			return fail("bad -title text: %v", err)
		}
		if err := srv.SetTitle(nb, tb); err != nil {
			return fail("-title: %v", err)
		}
	}
	return 0
}

func parseFake(spec string) (sessiond.SessionInfo, error) {
	var info sessiond.SessionInfo
	for _, kv := range strings.Split(spec, ",") {
		k, v, ok := strings.Cut(kv, "=")
		if !ok {
			return info, fmt.Errorf("%q is not key=value", kv)
		}
		b, err := sessiond.Unescape(v)
		if err != nil {
			return info, err
		}
		var n uint64
		if k != "name" && k != "title" {
			if n, err = strconv.ParseUint(string(b), 0, 64); err != nil {
				return info, fmt.Errorf("%s: %v", k, err)
			}
		}
		switch k {
		case "name":
			info.Name = b
		case "title":
			info.Title = b
		case "pid":
			info.PID = uint32(n)
		case "clients":
			info.Clients = uint16(n)
		case "cols":
			info.Cols = uint16(n)
		case "rows":
			info.Rows = uint16(n)
		case "created":
			info.Created = n
		case "activity":
			info.LastActivity = n
		default:
			return info, fmt.Errorf("unknown key %q", k)
		}
	}
	return info, nil
}

// background starts the daemon again as a detached child and returns once it
// reports that it listens.
func background(args []string, path string, printSocket bool) int {
	self, err := os.Executable()
	if err != nil {
		return fail("%v", err)
	}
	r, w, err := os.Pipe()
	if err != nil {
		return fail("%v", err)
	}
	null, err := os.OpenFile(os.DevNull, os.O_RDWR, 0)
	if err != nil {
		return fail("%v", err)
	}
	childArgs := make([]string, 0, len(args))
	for _, a := range args {
		if a != "-daemonize" && a != "--daemonize" && a != "-print-socket" && a != "--print-socket" {
			childArgs = append(childArgs, a)
		}
	}
	cmd := exec.Command(self, childArgs...)
	cmd.Env = append(os.Environ(), notifyEnv+"=3")
	cmd.Stdin, cmd.Stdout, cmd.Stderr = null, null, null
	cmd.ExtraFiles = []*os.File{w}
	cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	if wd, err := filepath.Abs("."); err == nil {
		cmd.Dir = wd
	}
	if err := cmd.Start(); err != nil {
		return fail("start: %v", err)
	}
	w.Close()
	null.Close()
	ready := make(chan string, 1)
	go func() {
		line, _ := bufio.NewReader(r).ReadString('\n')
		ready <- strings.TrimSpace(line)
	}()
	select {
	case line := <-ready:
		if !strings.HasPrefix(line, "ok ") {
			cmd.Wait() //nolint:errcheck
			if strings.HasPrefix(line, "error ") {
				os.Stderr.WriteString(strings.TrimPrefix(line, "error ") + "\n")
				return 1
			}
			return fail("daemon failed to start")
		}
		if printSocket {
			fmt.Println(strings.TrimPrefix(line, "ok "))
		}
		cmd.Process.Release() //nolint:errcheck
		return 0
	case <-time.After(30 * time.Second):
		return fail("daemon did not become ready")
	}
}
