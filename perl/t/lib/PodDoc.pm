package PodDoc;
# The documentation of a module file, for the tests that check it: the
# names its =item entries give per section, and its example scripts.
use strict;
use warnings;
use Exporter 'import';

our @EXPORT_OK = qw(documented examples synopsis);

sub pod_lines {
    my ($file) = @_;
    open(my $fh, '<', $file) or die "$file: $!";
    my @lines = <$fh>;
    my ($end) = grep { $lines[$_] =~ /^__END__$/ } 0 .. $#lines;
    return defined $end ? @lines[$end + 1 .. $#lines] : ();
}

# {section => {name => 1}}: the names of the "=item name(...)" entries, by
# the =head2 heading that is a package name (the module's own package for
# the others).
sub documented {
    my ($file, $package) = @_;
    my %items;
    my $section = $package;
    for (pod_lines($file)) {
        if (/^=head[12]\s+(\S+)\s*$/) {
            my $heading = $1;
            $section = $heading =~ /^\Q$package\E::\w+$/ ? $heading : $package;
        } elsif (/^=head[12]\s/) {
            $section = $package;
        } elsif (/^=item\s+(\w+)\(/) {
            $items{$section}{$1} = 1;
        }
    }
    return \%items;
}

# {title => script}: the verbatim text under each "=head2 Example: title"
# (or "=head1 EXAMPLE") heading, indentation removed.
sub examples {
    my ($file) = @_;
    my (%scripts, $title);
    for (pod_lines($file)) {
        if (/^=head1 EXAMPLE\s*$/) { $title = 'example'; next }
        if (/^=head2 Example: (.*?)\s*$/) { $title = $1; next }
        if (/^=/) { undef $title unless /^=(?:over|back|item)/; next }
        next unless defined $title;
        $scripts{$title} .= /^    (.*)$/s ? $1 : /^\s*$/ ? "\n" : '';
    }
    return \%scripts;
}

# The verbatim text under "=head1 SYNOPSIS", indentation removed.
sub synopsis {
    my ($file) = @_;
    my ($in, $text) = (0, '');
    for (pod_lines($file)) {
        if (/^=head1 SYNOPSIS\s*$/) { $in = 1; next }
        if (/^=/) { $in = 0; next }
        $text .= /^    (.*)$/s ? $1 : /^\s*$/ ? "\n" : '' if $in;
    }
    return $text;
}

1;
