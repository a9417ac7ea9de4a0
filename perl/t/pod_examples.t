# The examples of a module's documentation, run as the scripts they are:
#   pod_examples.t mc MC.pm   on the sandbox node (node_run), whose test
#                             class PV.Fixture has two resources at start
#   pod_examples.t sr SR.pm   in the sandbox
use strict;
use warnings;
use File::Temp ();
use Test::More;
use PodDoc qw(examples);

my ($which, $file) = @ARGV;
my $scripts = examples($file);

# Runs one example with args; its standard output and exit status.
sub run_example {
    my ($title, @args) = @_;
    my $script = $scripts->{$title} // die "no example \"$title\" in $file";
    my $tmp = File::Temp->new(SUFFIX => '.pl');
    print $tmp $script;
    close $tmp;
    my $pid = open(my $out, '-|') // die "fork: $!";
    if ($pid == 0) {
        exec($^X, (map { "-I$_" } @INC), $tmp->filename, @args) or die "exec: $!";
    }
    my $text = do { local $/; <$out> } // '';
    close $out;
    return ($text, $? >> 8);
}

if ($which eq 'mc') {
    is_deeply([sort keys %$scripts], ['define a resource', "list a class's resources"],
              'the two examples');
    my ($out, $status) = run_example("list a class's resources", 'PV.Fixture');
    is($status, 0, 'the listing runs');
    like($out, qr/\A2 resources of PV\.Fixture\n/, 'and counts the resources');
    like($out, qr/^0x1 0x1 0x10 0x20 0x30 0x1 r1$/m, 'each with its handle and name');

    ($out, $status) = run_example('define a resource', 'PV.Fixture', 'Name=from the example');
    is($status, 0, 'the definition runs');
    is($out, "defined 0x1 0x1 0x10 0x20 0x30 0x3\n", 'and prints the new handle');
    ($out, $status) = run_example("list a class's resources", 'PV.Fixture');
    like($out, qr/\A3 resources of PV\.Fixture\n/, 'the listing shows the new resource');
    like($out, qr/^0x1 0x1 0x10 0x20 0x30 0x3 from the example$/m, 'by the name it was given');

    ($out, $status) = run_example('define a resource');
    isnt($status, 0, 'the definition without arguments ends with a failure');
} else {
    is_deeply([keys %$scripts], ['example'], 'the example');
    my ($out, $status) = run_example('example', '/var/pv/XK/registry/pod');
    is($status, 0, 'runs');
    is($out, "size is large\n2 rows, columns RowChangeCounter Key Value \n", 'and reads back');
}
done_testing;
