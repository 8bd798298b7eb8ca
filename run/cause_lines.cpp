#include "run/cause_lines.h"

void cause_lines::report(std::string_view shown, std::string_view cause)
{
	if (err_ == nullptr || cause.empty())
		return;
	std::string line = "wall_importer: ";
	line.append(shown).append(": ").append(cause).append("\n");
	if (!told_.insert(line).second)
		return;
	out_->flush();
	*err_ << line;
	err_->flush();
}

void cause_lines::inform(std::string_view line)
{
	if (err_ == nullptr)
		return;
	out_->flush();
	*err_ << "wall_importer: " << line << "\n";
	err_->flush();
}
