# Runs one of CPython's test modules through its own regression-test
# driver (as "python3 -m test -v MODULE" does) and writes each test's
# outcome to /tmp/outcomes as it comes, line-buffered, so that an
# interpreter that crashes keeps what ran before:
#
#   KIND <tab> TEST-ID <tab> DETAIL
#
# KIND is ok, FAIL, ERROR, skip, xfail or xpass; a test whose subtests
# failed is FAIL (or ERROR) once, under its own id.
import sys
import unittest


def test_id(test):
    if isinstance(test, unittest.case._SubTest):
        test = test.test_case
    try:
        return test.id()
    except (AttributeError, TypeError):
        return str(test)


def last_line(text):
    text = str(text).strip().splitlines()
    return text[-1][:200] if text else ''


def err_text(err):
    return f'{err[0].__name__}: {err[1]}'


def record_outcomes(path):
    from test.support import testresult
    result = testresult.RegressionTestResult
    out = open(path, 'w', buffering=1)
    failed_subtests = set()

    def record(kind, test, detail=''):
        out.write(f'{kind}\t{test_id(test)}\t{last_line(detail)}\n')

    def wrap(name, kind, detail_of=None):
        orig = getattr(result, name)

        def method(self, test, *args):
            record(kind, test, detail_of(*args) if detail_of else '')
            return orig(self, test, *args)
        setattr(result, name, method)

    wrap('addSuccess', 'ok')
    wrap('addFailure', 'FAIL', err_text)
    wrap('addError', 'ERROR', err_text)
    wrap('addSkip', 'skip', lambda reason: reason)
    wrap('addExpectedFailure', 'xfail')
    wrap('addUnexpectedSuccess', 'xpass')
    orig_subtest = result.addSubTest

    def add_subtest(self, test, subtest, err):
        if err is not None and test_id(test) not in failed_subtests:
            failed_subtests.add(test_id(test))
            kind = 'FAIL' if issubclass(err[0], test.failureException) else 'ERROR'
            record(kind, test, f'subtest {subtest._subDescription()}: {err_text(err)}')
        return orig_subtest(self, test, subtest, err)
    result.addSubTest = add_subtest


# Guarded: a child that multiprocessing spawns imports this file again as
# its main module.
if __name__ == '__main__':
    record_outcomes('/tmp/outcomes')
    from test.libregrtest import main
    sys.argv = ['python3 -m test', '-v', sys.argv[1]]
    main()
