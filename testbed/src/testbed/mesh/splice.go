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
// aborts both streams so that the other copy cannot hang; a stream whose
// sending side had already ended cleanly then only stops reading, its FIN
// is not followed by a reset (the packaged quic-go never frees a stream
// that receives RESET_STREAM after a FIN its reader has not reached yet,
// and the peer would be one stream short for the rest of the connection).
//
// The packaged yamux returns end-of-file to a reader once its own side has
// closed and its buffer is empty, so a yamux stream that has been
// half-closed here may lose late data from its peer; the agent and the
// relay therefore half-close only when their own source has ended.
func Splice(a, b io.ReadWriteCloser) {
	var wg sync.WaitGroup
	var mu sync.Mutex
	aborted := false
	var ended [2]bool // a's, b's sending side ended by a half-close
	streams := [2]io.ReadWriteCloser{a, b}
	abortBoth := func() {
		mu.Lock()
		defer mu.Unlock()
		if aborted {
			return
		}
		aborted = true
		for i, c := range streams {
			if ended[i] {
				stopReading(c)
			} else {
				hardClose(c)
			}
		}
	}
	copyOne := func(dst int) {
		defer wg.Done()
		_, err := io.Copy(streams[dst], streams[1-dst])
		if err != nil && !errors.Is(err, io.EOF) {
			abortBoth()
			return
		}
		mu.Lock()
		skip := aborted
		ended[dst] = true
		mu.Unlock()
		if !skip {
			closeWrite(streams[dst])
		}
	}
	wg.Add(2)
	go copyOne(0)
	go copyOne(1)
	wg.Wait()
	release(a)
	release(b)
}

// stopReading ends the receiving side of a stream whose sending side has
// ended (STOP_SENDING on QUIC); a stream without that call is closed.
func stopReading(c io.Closer) {
	if r, ok := c.(interface{ CancelRead(quic.StreamErrorCode) }); ok {
		r.CancelRead(0)
		return
	}
	hardClose(c)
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
