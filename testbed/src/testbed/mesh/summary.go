package mesh

import (
	"context"
	"errors"
	"sync"
	"time"

	"testbed/sessiond"
)

// sessionSummary asks the session daemon behind an agent's listed app for
// its sessions, as the Console's own summary of the workstation. Any
// failure (another kind of app, a silent daemon) gives no summary.
func (s *Server) sessionSummary(a *agentConn) []WorkstationSession {
	ctx, cancel := context.WithTimeout(s.ctx, 2*time.Second)
	defer cancel()
	st, err := OpenTarget(ctx, a.sess, a.key+"/"+a.app)
	if err != nil {
		return nil
	}
	defer abort(st)
	st.SetDeadline(time.Now().Add(2 * time.Second))
	list, err := querySessions(st)
	if err != nil {
		return nil
	}
	out := []WorkstationSession{}
	for _, si := range list {
		out = append(out, WorkstationSession{Name: string(si.Name), PID: int64(si.PID), Clients: int64(si.Clients),
			Cols: int64(si.Cols), Rows: int64(si.Rows), Created: int64(si.Created)})
	}
	return out
}

func querySessions(st Stream) ([]sessiond.SessionInfo, error) {
	if _, err := st.Write(sessiond.AppendFrame(nil, sessiond.MsgClientHello, sessiond.ClientHello(sessiond.DefaultCaps))); err != nil {
		return nil, err
	}
	typ, _, err := sessiond.ReadFrame(st)
	if err != nil {
		return nil, err
	}
	if typ != sessiond.MsgServerHello {
		return nil, errors.New("no server hello")
	}
	if _, err := st.Write(sessiond.AppendFrame(nil, sessiond.MsgListSessions, nil)); err != nil {
		return nil, err
	}
	typ, p, err := sessiond.ReadFrame(st)
	if err != nil {
		return nil, err
	}
	if typ != sessiond.MsgSessionList {
		return nil, errors.New("no session list")
	}
	list, _, err := sessiond.ParseSessionList(p, false)
	return list, err
}

// addSummaries fills Sessions of the online rows, querying in parallel.
func (s *Server) addSummaries(list []WorkstationRef, agents map[string]*agentConn) {
	var wg sync.WaitGroup
	for i := range list {
		a := agents[list[i].Target]
		if a == nil {
			continue
		}
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			list[i].Sessions = s.sessionSummary(a)
		}(i)
	}
	wg.Wait()
}
