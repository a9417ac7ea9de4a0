package PvTest;
# Helpers of the Perl extension tests.
use strict;
use warnings;
use Exporter 'import';
use File::Temp ();

our @EXPORT = qw(warnings_of stdout_of);

# Runs code in list context; returns the warnings it raised (without their
# " at FILE line N." tails) and its results.
sub warnings_of(&) {
    my ($code) = @_;
    my @w;
    local $SIG{__WARN__} = sub { push @w, $_[0] };
    my @r = $code->();
    s/ at \S+ line \d+\.\n\z//s for @w;
    return (\@w, @r);
}

# Runs code with file descriptor 1 sent to a file; returns what was written
# there (C code prints through it, not through Perl's STDOUT).
sub stdout_of(&) {
    my ($code) = @_;
    my $tmp = File::Temp->new;
    STDOUT->flush;
    open(my $saved, '>&', \*STDOUT) or die "dup stdout: $!";
    open(STDOUT, '>', $tmp->filename) or die "redirect stdout: $!";
    my $ok = eval { $code->(); 1 };
    my $error = $@;
    STDOUT->flush;
    open(STDOUT, '>&', $saved) or die "restore stdout: $!";
    die $error unless $ok;
    open(my $in, '<', $tmp->filename) or die "read back: $!";
    local $/;
    my $text = <$in>;
    return defined $text ? $text : '';
}

1;
