# The modules' documentation: podchecker finds no fault in it, and every
# sub and every class method the modules register is documented with its
# arguments in its package's section.
use strict;
use warnings;
use Test::More;
use PodDoc qw(documented);
use PV::MC;
use PV::SR;

my %files = (@ARGV);    # package => module source
my %internal = map { $_ => 1 } qw(AUTOLOAD DESTROY CLONE_SKIP BEGIN bootstrap croak carp confess);

for my $package (sort keys %files) {
    my $file = $files{$package};
    my $out = `podchecker $file 2>&1`;
    is($? >> 8, 0, "podchecker finds no fault in $package") or diag($out);
    unlike($out, qr/WARNING/, "and warns of nothing");
    # What an administrator types: perldoc finds the module by its name
    # (the Debian package perl-doc) and prints its manual.
    my $inc = join(':', @INC);
    $out = `PERL5LIB='$inc' perldoc -T -t $package 2>&1`;
    is($? >> 8, 0, "perldoc $package runs") or diag($out);
    like($out, qr/^NAME\n\s+\Q$package\E - /, 'and prints its manual');

    my $items = documented($file, $package);
    no strict 'refs';
    my @packages = ($package, map { s/::$//r } map { "${package}::$_" } grep { /::$/ } keys %{"${package}::"});
    for my $p (sort @packages) {
        my @subs = sort grep { !$internal{$_} && defined &{"${p}::$_"} } keys %{"${p}::"};
        next unless @subs;
        my @missing = grep { !$items->{$p}{$_} } @subs;
        is_deeply(\@missing, [], "every sub of $p is documented") or diag("in section $p");
    }
}
done_testing;
