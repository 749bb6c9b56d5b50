# Where an installation puts things, relative to the installation prefix.
#
# By default the layout follows the prefix (`cmake --install build --prefix DIR` gives
# DIR/bin, DIR/sbin, DIR/etc/Kilnhost, ...). The Debian package is built with
# -DKILN_DEB_LAYOUT=ON and the prefix "/", which gives the system's own places: /usr/bin,
# /usr/sbin, /etc/Kilnhost, /lib/systemd/system, /etc/init.d, /etc/logrotate.d.
option(KILN_DEB_LAYOUT "Install into the places of a Debian system (prefix /)" OFF)
if(KILN_DEB_LAYOUT)
  set(KILN_BINDIR usr/bin)
  set(KILN_SBINDIR usr/sbin)
  set(KILN_MANDIR usr/share/man)
  set(KILN_DOCDIR usr/share/doc/kilnhost)
  set(KILN_TMPFILESDIR usr/lib/tmpfiles.d)
else()
  set(KILN_BINDIR bin)
  set(KILN_SBINDIR sbin)
  set(KILN_MANDIR share/man)
  set(KILN_DOCDIR share/doc/kilnhost)
  set(KILN_TMPFILESDIR lib/tmpfiles.d)
endif()
# The configuration directory of the daemon (its default configuration file is
# /etc/Kilnhost/config) and the system's service files.
set(KILN_CONFDIR etc/Kilnhost)
set(KILN_UNITDIR lib/systemd/system)
set(KILN_INITDIR etc/init.d)
set(KILN_LOGROTATEDIR etc/logrotate.d)
