"""The power law's exact order of operations, evaluated with the platform's own
log and exp (law_oracle's), as the reference _power_law_es must match bit for
bit.  kappa = kappa_es + kappa0 rho^a T^b, in log-sum-exp form:

    ln kappa_PL = (ln rho * a + ln kappa0) + ln T * b
    ln kappa    = ln kappa_> + ln(1 + e^(ln kappa_< - ln kappa_>))
    w           = exp(ln kappa_PL - ln kappa);  derivatives w * a and w * b
"""

from law_oracle import exp, log


def log_power(log_kappa0, a, b, log_T, log_rho):
    return (log_rho * a + log_kappa0) + log_T * b


def log_opacity(log_kappa0, log_kappa_es, a, b, log_T, log_rho):
    log_pl = log_power(log_kappa0, a, b, log_T, log_rho)
    if log_kappa_es >= log_pl:
        return log(exp(log_pl - log_kappa_es) + 1.0) + log_kappa_es
    return log(exp(log_kappa_es - log_pl) + 1.0) + log_pl


def opacity(log_kappa0, log_kappa_es, a, b, rho, T):
    return exp(log_opacity(log_kappa0, log_kappa_es, a, b, log(T), log(rho)))


def weight(log_kappa0, log_kappa_es, a, b, log_T, log_rho):
    log_pl = log_power(log_kappa0, a, b, log_T, log_rho)
    return exp(log_pl - log_opacity(log_kappa0, log_kappa_es, a, b, log_T, log_rho))


def dlogkappa_dlogrho(log_kappa0, log_kappa_es, a, b, log_T, log_rho):
    return weight(log_kappa0, log_kappa_es, a, b, log_T, log_rho) * a


def dlogkappa_dlogT(log_kappa0, log_kappa_es, a, b, log_T, log_rho):
    return weight(log_kappa0, log_kappa_es, a, b, log_T, log_rho) * b


# In the vtable's order.
OPERATIONS = (opacity, log_opacity, dlogkappa_dlogrho, dlogkappa_dlogT)


def evaluate(entry, kappa0, a, b, kappa_es, first, second):
    """The oracle's result for one call of vtable position `entry` on
    C_PowerLawESOpacity(kappa0, a, b, kappa_es)."""
    return OPERATIONS[entry](log(kappa0), log(kappa_es), a, b, first, second)
