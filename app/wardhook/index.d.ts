// wardhook.node as JavaScript sees it. The module keeps one state for the whole process: the
// kill switch, the path of the client's own applications, and whether it runs. Failures inside
// it are written to its log on standard output and never thrown; only the argument checks
// throw, with a TypeError.

/**
 * Receives each new address of the interface and family it was registered for, on the
 * JavaScript thread that registered it, with no receiver.
 * @param address The new address as text: dotted decimal for IPv4, the standard text form for
 *   IPv6, and "::" when the interface has no address of that family.
 */
export type AddressChangeCallback = (this: void, address: string) => void;

/**
 * Stops whatever runs, then detects the default interfaces, places the packet filters on them
 * (with the kill switch on, the physical uplink lets out only local traffic, ICMP, DNS while a
 * VPN is up, and the client's own applications) and follows route changes from then on. A
 * failure leaves no filter in place and is retried on the next route change.
 */
export function start(): void;

/** Removes every packet filter and stops following route changes. Safe without a start. */
export function stop(): void;

/**
 * Sets the folder of the client's own applications: connections of executables under it may
 * leave while the kill switch is on, and bypass the tunnel. Compared without ASCII case; used
 * from the next packet on.
 * @throws {TypeError} "One argument is required", "First argument should be apps path"
 */
export function setOurAppsPath(path: string): void;

/**
 * Turns the kill switch on or off: a change places the filters anew, in the background, while the
 * module runs, and is kept for the next start otherwise.
 * @throws {TypeError} "One argument is required", "First argument should be boolean state"
 */
export function setKillSwitch(state: boolean): void;

/** The IPv4 address of the default interface (the tunnel while a VPN is up), or "::". */
export function getDefIf(): string;
/** The IPv4 address of the default physical interface, or "::". */
export function getDefNonVPNIf(): string;
/** The IPv6 address of the default interface (the tunnel while a VPN is up), or "::". */
export function getDefIf6(): string;
/** The IPv6 address of the default physical interface, or "::". */
export function getDefNonVPNIf6(): string;

/**
 * Calls `callback` from now on with each new IPv4 address of the default interface; it
 * replaces the callback given before, which receives nothing more.
 * @throws {TypeError} "One argument is required", "First argument should be function"
 */
export function setOnDefIfChange(callback: AddressChangeCallback): void;
/** As {@link setOnDefIfChange}, for the IPv4 address of the default physical interface. */
export function setOnDefNonVPNIfChange(callback: AddressChangeCallback): void;
/** As {@link setOnDefIfChange}, for the IPv6 address of the default interface. */
export function setOnDefIf6Change(callback: AddressChangeCallback): void;
/** As {@link setOnDefIfChange}, for the IPv6 address of the default physical interface. */
export function setOnDefNonVPNIf6Change(callback: AddressChangeCallback): void;
