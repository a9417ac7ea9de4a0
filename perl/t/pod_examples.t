# The examples of a module's documentation, run as the scripts they are:
#   pod_examples.t mc MC.pm        on the sandbox node (node_run), whose test
#                                  class PV.Fixture has two resources at start
#   pod_examples.t product MC.pm   on a node with the product's classes and
#                                  managers (node_run --product): the synopsis
#                                  and every example
#   pod_examples.t sr SR.pm        in the sandbox
use strict;
use warnings;
use File::Temp ();
use Test::More;
use PodDoc qw(examples synopsis);

my ($which, $file) = @ARGV;
my $scripts = examples($file);

# Runs a script with args: its standard output, exit status and standard
# error.
sub run_script {
    my ($script, @args) = @_;
    my $tmp = File::Temp->new(SUFFIX => '.pl');
    print $tmp $script;
    close $tmp;
    my $err = File::Temp->new;
    my $pid = open(my $out, '-|') // die "fork: $!";
    if ($pid == 0) {
        open(STDERR, '>', $err->filename) or die "stderr: $!";
        exec($^X, (map { "-I$_" } @INC), $tmp->filename, @args) or die "exec: $!";
    }
    my $text = do { local $/; <$out> } // '';
    close $out;
    my $status = $? >> 8;
    my $said = do { local $/; open(my $e, '<', $err->filename) or die "stderr: $!"; <$e> } // '';
    return ($text, $status, $said);
}

# Runs one example with args.
sub run_example {
    my ($title, @args) = @_;
    my $script = $scripts->{$title} // die "no example \"$title\" in $file";
    return run_script($script, @args);
}

my @titles = ('define a resource', "list a class's resources", 'watch a sensor');
if ($which eq 'mc') {
    is_deeply([sort keys %$scripts], \@titles, 'the three examples');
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
} elsif ($which eq 'product') {
    is_deeply([sort keys %$scripts], \@titles, 'the three examples');
    my ($out, $status, $err) = run_script(synopsis($file));
    is($status, 0, 'the synopsis runs') or diag($err);
    is($out, "1 resources\n", 'and counts the host');

    ($out, $status, $err) = run_example("list a class's resources", 'ZEL.Host');
    is($status, 0, 'the listing runs') or diag($err);
    like($out, qr/\A1 resources of ZEL\.Host\n(?:0x[0-9a-f]+ ){6}\S+\n\z/,
         'and lists the host with its handle and name');

    # The define example's own usage line, and without the attribute the
    # class requires.
    my ($usage) = do { local $/; open(my $f, '<', $file) or die "$file: $!"; <$f> }
        =~ /C<perl define\.pl (.*?)>/s;
    my @sensor = split ' ', $usage // die "no usage line for define.pl in $file";
    ($out, $status, $err) = run_example('define a resource', grep { !/^RefreshInterval=/ } @sensor);
    isnt($status, 0, 'a sensor without RefreshInterval is refused');
    like($err, qr/2633-008 .*RefreshInterval/, 'by the class, naming it');
    ($out, $status, $err) = run_example('define a resource', @sensor);
    is($status, 0, 'the usage line defines the sensor, its numbers typed') or diag($err);
    like($out, qr/\Adefined (?:0x[0-9a-f]+ ){5}0x[0-9a-f]+\n\z/, 'and prints its handle');
    ($out, $status, $err) = run_example("list a class's resources", 'ZEL.Sensor');
    like($out, qr/\A1 resources of ZEL\.Sensor\n.* uptime\n\z/, 'the listing shows it');

    # The sensor runs: a query of its values, with none of them monitored,
    # runs its command.
    require PV::PV;
    require PV::MC;
    my $session = PV::MC::sess_hndl_t->new;
    is(PV::MC::start_session(PV::PV::contact_t->new, 0, $session), 0, 'a session of the test');
    my ($q, $qerr) = (PV::MC::query_rsp_t->new, PV::MC::errnum_t->new);
    is(PV::MC::query_d_select_bp($session, $q, $qerr, 'ZEL.Sensor', 'Name == "uptime"',
                                 ['ExitValue', 'String'], 2), 0, "the sensor's values asked");
    is($q->array_count, 1, 'of the one sensor') or diag($qerr->error_msg);
    my $attr = PV::MC::attribute_t->new;
    $attr->init($q->attrs(0), $q->attr_count(0));
    my %value = map { $attr->at_name($_) => $attr->at_value($_) } 0 .. $q->attr_count(0) - 1;
    is($value{ExitValue}, 0, 'its command ran and succeeded');
    like($value{String} // '', qr/\bup\b.*load average/, 'and its output is its String');
    PV::MC::free_response($q);
    PV::MC::end_session($session);

    ($out, $status, $err) = run_example('define a resource', 'ZEL.Sensor', 'Colour=red');
    like($err, qr/ZEL\.Sensor has no attribute Colour/, 'an unknown attribute is named');

    # The watch: a value above 5 in the file runs the response's command
    # at the sensor's next refresh (every 10 s; six of them bound the wait).
    my $dir = File::Temp::tempdir(CLEANUP => 1);
    my ($level, $log) = ("$dir/level", "$dir/level.log");
    open(my $fh, '>', $level) or die "$level: $!";
    print $fh "Int32=8\n";
    close $fh;
    ($out, $status, $err) = run_example('watch a sensor', $level, $log);
    is($status, 0, 'the watch defines its four resources') or diag($err);
    is($out, "watching $level\n", 'and says so');
    my $seen = '';
    for (1 .. 600) {
        if (open(my $l, '<', $log)) {
            local $/;
            $seen = <$l> // '';
        }
        last if $seen =~ /^8$/m;
        select(undef, undef, undef, 0.1);
    }
    like($seen, qr/^8$/m, "the event's command ran with the sensor's value");
    ($out, $status, $err) = run_example('watch a sensor', $level, $log);
    isnt($status, 0, 'a second watch is refused: the names are taken');
} else {
    is_deeply([keys %$scripts], ['example'], 'the example');
    my ($out, $status) = run_example('example', '/var/pv/XK/registry/pod');
    is($status, 0, 'runs');
    is($out, "size is large\n2 rows, columns RowChangeCounter Key Value \n", 'and reads back');
}
done_testing;
