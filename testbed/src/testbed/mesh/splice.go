package mesh

import (
	"errors"
	quic "github.com/lucas-clemente/quic-go"
	"io"
	"sync"
)

// Splice copies between a and b in both directions until both have ended,
// then closes both. The end of one direction is passed on as a half-close
// (CloseWrite where the stream has it, otherwise Close, which on QUIC and
// yamux streams ends only the sending side). An error in either direction
// aborts both streams so that the other copy cannot hang.
//
// The packaged yamux returns end-of-file to a reader once its own side has
// closed and its buffer is empty, so a yamux stream that has been
// half-closed here may lose late data from its peer; the agent and the
// relay therefore half-close only when their own source has ended.
func Splice(a, b io.ReadWriteCloser) {
	var wg sync.WaitGroup
	var once sync.Once
	abortBoth := func() {
		once.Do(func() {
			hardClose(a)
			hardClose(b)
		})
	}
	copyOne := func(dst, src io.ReadWriteCloser) {
		defer wg.Done()
		_, err := io.Copy(dst, src)
		if err != nil && !errors.Is(err, io.EOF) {
			abortBoth()
			return
		}
		closeWrite(dst)
	}
	wg.Add(2)
	go copyOne(a, b)
	go copyOne(b, a)
	wg.Wait()
	release(a)
	release(b)
}

// release frees a stream whose directions have both ended, without
// resetting data still in flight towards the peer.
func release(c io.Closer) {
	if r, ok := c.(interface{ CancelRead(quic.StreamErrorCode) }); ok {
		r.CancelRead(0)
	}
	c.Close()
}

func closeWrite(c io.Closer) {
	if cw, ok := c.(interface{ CloseWrite() error }); ok {
		cw.CloseWrite()
		return
	}
	c.Close()
}

func hardClose(c io.Closer) {
	if a, ok := c.(interface{ Abort() }); ok {
		a.Abort()
		return
	}
	c.Close()
}
