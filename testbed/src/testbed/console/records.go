package console

// The records of the HTTP API. Members the clients treat as optional carry
// omitempty; the others are always written, as the Console writes them.
// A few members the clients do not know about (labels, console_id, ...) are
// deliberately included: the clients must ignore them.

// Topology is the answer of GET /api/v0/topology.
type Topology struct {
	ConsoleID   string     `json:"console_id,omitempty"`
	Version     string     `json:"version"`
	Domain      string     `json:"domain"`
	GeneratedAt Time       `json:"generated_at"`
	Daemons     []Daemon   `json:"daemons"`
	Routes      []Route    `json:"routes"`
	Exposures   []Exposure `json:"exposures"`
}

// Daemon is one registered daemon.
type Daemon struct {
	Name               string            `json:"name"`
	Version            string            `json:"version,omitempty"`
	OS                 string            `json:"os,omitempty"`
	Arch               string            `json:"arch,omitempty"`
	CindralVersion     string            `json:"cindral_version,omitempty"`
	RemoteAddr         string            `json:"remote_addr"`
	ConnectedAt        Time              `json:"connected_at"`
	LastSeen           Time              `json:"last_seen"`
	Apps               []App             `json:"apps"`
	ProxyPorts         []ProxyPort       `json:"proxy_ports"`
	PendingAssigned    []ProxyPort       `json:"pending_assigned,omitempty"`
	Direct             []DirectPeer      `json:"direct,omitempty"`
	Containers         []Container       `json:"containers,omitempty"`
	PendingExports     []Export          `json:"pending_exports,omitempty"`
	GatewayCapable     bool              `json:"gateway_capable,omitempty"`
	GatewayPorts       []GatewayStatus   `json:"gateway_ports,omitempty"`
	PendingGateways    []Gateway         `json:"pending_gateways,omitempty"`
	WorkstationCapable bool              `json:"workstation_capable,omitempty"`
	UpdateCapable      bool              `json:"update_capable,omitempty"`
	UpdateTarget       string            `json:"update_target,omitempty"`
	UpdatePin          string            `json:"update_pin,omitempty"`
	AutoUpdate         bool              `json:"auto_update"`
	Update             *UpdateStatus     `json:"update,omitempty"`
	Labels             map[string]string `json:"labels,omitempty"`
}

// Online reports whether the daemon has a live control connection.
func (d *Daemon) Online() bool { return d.RemoteAddr != "" }

// App is one app a daemon exports.
type App struct {
	Name       string `json:"name"`
	Protocol   string `json:"protocol"`
	LocalHost  string `json:"local_host"`
	LocalPort  int64  `json:"local_port"`
	PublicHost string `json:"public_host,omitempty"`
	Source     string `json:"source,omitempty"`
}

// ProxyPort is a proxy port bound (or assigned) on a daemon.
type ProxyPort struct {
	Listen string          `json:"listen"`
	Target string          `json:"target"`
	Proto  string          `json:"proto,omitempty"`
	Source string          `json:"source,omitempty"`
	Stats  *ProxyPortStats `json:"stats,omitempty"`
}

// ProxyPortStats are traffic counters.
type ProxyPortStats struct {
	DirectFlows int64 `json:"direct_flows"`
	RelayFlows  int64 `json:"relay_flows"`
	DirectBytes int64 `json:"direct_bytes"`
	RelayBytes  int64 `json:"relay_bytes"`
}

// DirectPeer is a live direct link.
type DirectPeer struct {
	Peer string `json:"peer"`
	Addr string `json:"addr"`
}

// Container is one discovered container.
type Container struct {
	Name  string          `json:"name"`
	Image string          `json:"image,omitempty"`
	Ports []ContainerPort `json:"ports,omitempty"`
}

// ContainerPort is one port of a container.
type ContainerPort struct {
	Port      int64  `json:"port"`
	Proto     string `json:"proto"`
	Published int64  `json:"published,omitempty"`
}

// Export is a Console-managed container export.
type Export struct {
	Daemon    string `json:"daemon"`
	Name      string `json:"name"`
	Container string `json:"container"`
	Port      int64  `json:"port"`
	Proto     string `json:"proto"`
	Public    bool   `json:"public"`
}

// GatewayStatus is a live gateway publication.
type GatewayStatus struct {
	Port   int64           `json:"port"`
	Proto  string          `json:"proto"`
	Target string          `json:"target"`
	State  string          `json:"state"`
	Error  string          `json:"error,omitempty"`
	Stats  *ProxyPortStats `json:"stats,omitempty"`
}

// Gateway is a pending gateway publication.
type Gateway struct {
	Daemon string `json:"daemon"`
	Port   int64  `json:"port"`
	Proto  string `json:"proto"`
	Target string `json:"target"`
}

// Route is a public hostname route.
type Route struct {
	Host   string `json:"host"`
	Daemon string `json:"daemon"`
	App    string `json:"app"`
}

// Exposure is a public edge port.
type Exposure struct {
	Port   int64  `json:"port"`
	Target string `json:"target"`
	Proto  string `json:"proto"`
}

// UserInfo is one account.
type UserInfo struct {
	Username    string `json:"username"`
	Role        string `json:"role"`
	CreatedAt   int64  `json:"created_at"`
	HasPassword bool   `json:"has_password"`
	Email       string `json:"email"`
}

// Grant is a share of an app with another user.
type Grant struct {
	Target  string `json:"target"`
	Grantee string `json:"grantee"`
}

// Takedown is a disabled public hostname.
type Takedown struct {
	Host      string `json:"host"`
	Reason    string `json:"reason"`
	CreatedAt int64  `json:"created_at"`
}

// Report is an abuse report.
type Report struct {
	ID        int64  `json:"id"`
	Host      string `json:"host"`
	Detail    string `json:"detail"`
	CreatedAt int64  `json:"created_at"`
}

// AuditEntry is one audit log entry.
type AuditEntry struct {
	ID        int64  `json:"id"`
	Action    string `json:"action"`
	Detail    string `json:"detail"`
	CreatedAt int64  `json:"created_at"`
}

// Usage is a traffic counter per app.
type Usage struct {
	Target   string `json:"target"`
	BytesIn  int64  `json:"bytes_in"`
	BytesOut int64  `json:"bytes_out"`
}

// Info is the answer of GET /api/v0/info.
type Info struct {
	Version     string `json:"version"`
	ControlPort string `json:"control_port"`
}

// Updates is the fleet update state.
type Updates struct {
	Env               string   `json:"env"`
	UpdateTarget      string   `json:"update_target"`
	AutoUpdateEnabled bool     `json:"auto_update_enabled"`
	Published         string   `json:"published"`
	Hosted            []string `json:"hosted"`
	DistBase          string   `json:"dist_base"`
}

// UpdateStatus is the live update state of one host.
type UpdateStatus struct {
	Meldrund ComponentStatus  `json:"meldrund"`
	Cindral  *ComponentStatus `json:"cindral,omitempty"`
}

// ComponentStatus is the update state of one component.
type ComponentStatus struct {
	Version   string `json:"version"`
	Target    string `json:"target,omitempty"`
	State     string `json:"state"`
	BlockedBy int64  `json:"blocked_by,omitempty"`
	Error     string `json:"error,omitempty"`
}
