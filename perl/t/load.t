# Loading the extensions: Perl's version check at boot, and the installed
# layout. Arguments: cmake, the build tree, Perl's site directory, and the
# directories of the libraries the extensions link.
use strict;
use warnings;
use File::Temp qw(tempdir);
use Test::More;

my ($cmake, $build, $sitearch, @libdirs) = @ARGV;
my @inc = map { "-I$_" } grep { m{/blib/} } @INC;

sub run_perl {
    my ($code, @flags) = @_;
    my $pid = open(my $out, '-|') // die "fork: $!";
    if (!$pid) {
        open(STDERR, '>&', \*STDOUT);
        exec($^X, @flags, '-e', $code) or die "exec: $!";
    }
    my $text = do { local $/; <$out> };
    close $out;
    return ($? >> 8, $text);
}

for my $module (qw(PV::SR PV::SRrc PV::TypemapTest PV::MC PV::CU PV::PV)) {
    my $var = "\$${module}::VERSION";
    for my $c (["bootstrap parameter 0.02", "XSLoader::load('$module', '0.02')"],
               ["$var 0.02", "our \$VERSION = '0.02'; XSLoader::load('$module')"],
               ["$var 1", "our \$VERSION = '1'; XSLoader::load('$module')"]) {
        my ($found, $load) = @$c;
        my ($rc, $text) = run_perl("package $module; require XSLoader; $load; print 'loaded'", @inc);
        isnt($rc, 0, "$module with $found does not load");
        like($text, qr/^\Q$module object version 0.01 does not match $found\E/, "and says why");
    }
    my ($rc, $text) = run_perl("use $module; print 'loaded'", @inc);
    is_deeply([$rc, $text], [0, 'loaded'], "$module loads with its own version");
}

# Installed under a staging root: the modules and their libraries alone.
SKIP: {
    skip 'no build tree given', 4 unless $cmake;
    my $root = tempdir(CLEANUP => 1);
    local $ENV{DESTDIR} = $root;
    system($cmake, '--install', $build, '--component', 'perl') == 0 or die "install failed";
    ok(-f "$root$sitearch/auto/PV/SR/SR.so" && -f "$root$sitearch/PV/SR.pm", 'PV::SR installed');
    ok(!grep({ !-f "$root$sitearch/auto/PV/$_/$_.so" || !-f "$root$sitearch/PV/$_.pm" } qw(MC CU PV)),
       'PV::MC, PV::CU and PV::PV installed');
    ok(!-e "$root$sitearch/PV/TypemapTest.pm", 'the test module is not');
    local $ENV{LD_LIBRARY_PATH} = join(':', @libdirs);
    my ($rc, $text) = run_perl('use PV::SR; use PV::SRrc; print PV::SR::SR_METADATA(), PV::SRrc::SR_NULL_POINTER()',
                               "-I$root$sitearch");
    is_deeply([$rc, $text], [0, '4207'], 'the installed modules load and work');
}
done_testing;
