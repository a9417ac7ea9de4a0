package PV::MC;
# Sessions with hubd and its commands for Perl scripts: each command sub
# fills a response object and an error object, whose classes read the
# records; the library's error numbers are constants (PV::MC::MC_ENOMEM()).
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::MC::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::MC constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::MC', $VERSION);

1;
