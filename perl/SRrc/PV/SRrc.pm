package PV::SRrc;
# The names of the registry's return codes: PV::SRrc::SR_NULL_POINTER() and
# so on, or constant(NAME, 0) with $! telling an unknown name (EINVAL) from
# a known one without a value (ENOENT).
use strict;
use warnings;
use Carp;
use Errno ();

our $VERSION = '0.01';
our $AUTOLOAD;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::SRrc::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    if ($! != 0) {
        croak "$name has no value on this platform" if $! == Errno::ENOENT;
        croak "$name is not a registry return code";
    }
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::SRrc', $VERSION);

1;
