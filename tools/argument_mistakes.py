"""Command lines that argparse reads other than their writer meant, said in the command's words:
options the command has not, which argparse would take for the start of one it has (--output for
--output-names) or answer by asking for the model and output (-V, -v), and a model or output named
with a leading "-", which argparse takes for an option."""
import re

USAGE = "scripts/convert [options] MODEL OUT.kfm"
# Options the command has not, and what to do instead.
ABSENT_OPTIONS = {
    "--output": "there is no --output option: the output is the second argument, after the model: %s" % USAGE,
    "--version": "the command has no --version option; scripts/convert --help lists its options",
}
NEGATIVE_NUMBER = re.compile(r"^-\d+$|^-\d*\.\d+$")
# A dash and one letter is an option's form (-V for a version, -v for more lines), not a file's name.
SHORT_OPTION = re.compile(r"^-[A-Za-z]$")


def given_as_options(arguments):
    """The arguments before a "--", where argparse looks for options."""
    return arguments[:arguments.index("--")] if "--" in arguments else arguments


def absent_option(arguments, options):
    """What to say of the first option given that the command has not, or None."""
    for argument in given_as_options(arguments):
        said = ABSENT_OPTIONS.get(argument.split("=", 1)[0])
        if said:
            return said
        if SHORT_OPTION.match(argument) and argument not in options:
            return ("the command has no %s option; scripts/convert --help lists its options (a model or output "
                    "named %s goes after --: scripts/convert [options] -- MODEL OUT.kfm)" % (argument, argument))
    return None


def is_option(argument, options):
    """Whether argparse reads `argument` as one of `options`, whole or by a unique start of a long one."""
    name = argument.split("=", 1)[0]
    if name in options:
        return True
    return name.startswith("--") and len([option for option in options if option.startswith(name)]) == 1


def names_taken_for_options(arguments, options):
    """Arguments beginning with "-" that are no option and no negative number: names argparse took for options."""
    return [argument for argument in given_as_options(arguments)
            if argument.startswith("-") and argument != "-" and not NEGATIVE_NUMBER.match(argument)
            and not is_option(argument, options)]


def missing_paths(message, arguments, options):
    """argparse's `message` asking for the model or output, said again where the command line holds a name
    beginning with "-" that argparse took for an option."""
    taken = names_taken_for_options(arguments, options)
    if not taken:
        return message
    return ('%s: %s is taken for an option; give a model or output whose name begins with "-" after --: '
            'scripts/convert [options] -- MODEL OUT.kfm' % (message, taken[0]))
